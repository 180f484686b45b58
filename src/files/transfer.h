// Moving one file, link or folder to a path, on one volume or across two, without ever replacing
// what is already there. These functions keep no state; the Mover serialises their use.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// (nothing changed then).
//
// A copy across volumes survives a crash or power cut at any moment: it is written under a
// hidden temporary name beside `to`, flushed to the disk, renamed to `to` without replacing
// anything, and only then is the source removed. A record of the move in progress is kept in
// `records` (a folder that must exist) until it is done; sweepMoves clears what a crash left.
//
// A failed copy leaves the source as it was and removes the partial copy. When the source cannot
// be removed and nothing of it was removed yet, the copy is removed again and that error
// returned, so the entry is in exactly one place. When part of a folder's source was removed, the
// whole copy at `to` is the entry now: the move answers Done and what could not be removed
// (including entries that appeared in the source folder during the copy) stays at the source.
//
// `done` runs once the entry is at `to` and the source is gone, before the move's record is
// removed, so that a crash before it has run leaves the record for sweepMoves to report.
Result<platform::Placed> moveAny(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const std::filesystem::path& records,
                                 const std::function<void()>& done = {});

// Finishes or undoes the moves across volumes recorded in `records` whose process has ended
// (killed, or the computer lost power) so that every entry is whole in exactly one place: a copy
// that had not landed yet is removed; a landed copy whose source is still whole is removed too
// (the move was never reported done, so nothing refers to the copy); a landed copy whose source
// was partly removed stays, and the rest of that source goes. Records in use by a live process
// are left alone. Problems are logged; nothing here fails. Returns the moves it found or made
// complete (the entry at its target, the source gone), whose `done` may never have run.
struct FinishedMove {
  std::filesystem::path from, to;
};
std::vector<FinishedMove> sweepMoves(const std::filesystem::path& records);

}  // namespace brevanto
