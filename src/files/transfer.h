// Moving one file, link or folder to a path, on one volume or across two, without ever replacing
// what is already there. These functions keep no state; the Mover serialises their use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/files.h"

namespace brevanto {

// uniquePath gives up after this many names.
inline constexpr int kMaxNameProbes = 10'000;

// Splits a file name into stem and extension, the extension keeping its dot and its letters:
// "report.pdf" gives "report" and ".pdf", "archive.tar.gz" gives "archive.tar" and ".gz",
// "README" gives "README" and "", ".bashrc" gives "" and ".bashrc".
std::pair<std::string, std::string> splitExt(std::string_view name);

// `path` when nothing is there (links not followed), else the first free "stem (n)ext" in the
// same folder for n = 2, 3, … An entry that cannot be examined counts as taken. Fails after
// kMaxNameProbes names.
Result<std::filesystem::path> uniquePath(const std::filesystem::path& path);

// Copies the regular file `from` to the new file `to` (see platform::CopyFile); TargetExists when
// anything is at `to`.
Result<platform::Placed> copyFile(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Moves `from` to `to`: a rename on one volume; across volumes a copy (folders entry by entry in
// lexical order, links recreated with the same target, modification times kept) followed by the
// removal of exactly what was copied. Answers Done, or TargetExists when something is at `to`
// (nothing changed then). A failed copy leaves the source as it was and removes the partial copy.
// When the copy succeeded but the source cannot be removed completely, that error is returned;
// the copy stays, and so does whatever could not be removed from the source (including entries
// that appeared in a source folder during the copy).
Result<platform::Placed> moveAny(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace brevanto
