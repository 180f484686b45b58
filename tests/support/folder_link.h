// A symbolic link to a folder, for tests of roots and walks that cross one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace brevanto::testkit {

// Makes `link` a symbolic link to the folder `target`; answers whether `link` now leads there.
// Windows makes one without administrator rights in developer mode only, and Wine reports success
// and makes nothing, so a test that needs one skips when this fails there (say so in the skip).
bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

// MakeFolderLink for a link that is one part of a test: failing to make it fails the test, except
// under Wine, where it answers false and the test goes on with what it can check there.
inline bool FolderLinkUnlessWine(const std::filesystem::path& target,
                                 const std::filesystem::path& link) {
  if (MakeFolderLink(target, link)) return true;
  if (!RunningUnderWine()) ADD_FAILURE() << "no symbolic link could be made at " << link;
  return false;
}

}  // namespace brevanto::testkit
