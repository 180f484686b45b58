// A symbolic link to a folder, for tests of roots and walks that cross one.
#pragma once

#include <filesystem>

namespace brevanto::testkit {

// Makes `link` a symbolic link to the folder `target`; answers whether `link` now leads there.
// Windows makes one without administrator rights in developer mode only, and Wine reports success
// and makes nothing, so a test that needs one skips when this fails there (say so in the skip).
bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace brevanto::testkit
