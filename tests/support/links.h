// Symbolic links for tests, made through the program's own platform call: the C++ library of
// mingw makes none. Wine cannot make them at all (CreateSymbolicLinkW reports success and leaves
// nothing, and junctions are refused), so a test about links skips under Wine with
// kNoLinksUnderWine, and a test that merely includes links in what it handles makes none there.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "platform/files.h"
#include "platform/path_utf8.h"
#include "support/process.h"

namespace brevanto::testkit {

inline constexpr const char* kNoLinksUnderWine =
    "Wine makes no symbolic links (CreateSymbolicLinkW reports success and makes nothing) and "
    "refuses junctions";

// Makes a link at `at` holding `target`, in which "/" separates names as everywhere in tests;
// throws when no link was made.
inline void MakeLink(const std::filesystem::path& target, const std::filesystem::path& at) {
  std::filesystem::path text = target;
  text.make_preferred();
  const auto made = platform::MakeSymlink(platform::PathToUTF8(text), at);
  if (!made || *made != platform::Placed::Done || !platform::LStat(at)) {
    throw std::runtime_error("cannot make a link at " + platform::PathToUTF8(at) +
                             (made ? "" : ": " + made.error().text));
  }
}

// Makes the link and answers true, or answers false under Wine, which makes none.
inline bool MakeLinkWherePossible(const std::filesystem::path& target,
                                  const std::filesystem::path& at) {
  if (RunningUnderWine()) return false;
  MakeLink(target, at);
  return true;
}

}  // namespace brevanto::testkit
