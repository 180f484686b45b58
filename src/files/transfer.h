// Moving one file, link or folder to a path, on one volume or across two, without ever replacing
// what is already there. These functions keep no state; the Mover serialises their use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "files/move_log.h"
#include "platform/files.h"

namespace brevanto {

// uniquePath gives up after this many names.
inline constexpr int kMaxNameProbes = 10'000;

// The working names a move gives the entries it has under way, each followed by a random token:
// its record in the records folder, a copy across volumes beside its target until it lands, and
// the source beside itself while it is being removed. They are never entries of their own: code
// that lists such a folder (the Bin, say) leaves them out.
inline constexpr std::string_view kMoveRecordPrefix = ".moving-";
inline constexpr std::string_view kCopyPartPrefix = ".brevanto-part-";
inline constexpr std::string_view kCopyGonePrefix = ".brevanto-gone-";

// Splits a file name into stem and extension, the extension keeping its dot and its letters:
// "report.pdf" gives "report" and ".pdf", "archive.tar.gz" gives "archive.tar" and ".gz",
// "README" gives "README" and "", ".bashrc" gives "" and ".bashrc".
std::pair<std::string, std::string> SplitExt(std::string_view name);

// `name` when `available` accepts it, else the first "stem (n)ext" it accepts for n = 2, 3, …;
// fails after kMaxNameProbes numbered names, naming `shown` in the error.
Result<std::string> FirstFreeName(const std::string& name,
                                  const std::function<bool(const std::string&)>& available,
                                  const std::filesystem::path& shown);

// `path` when nothing is there (links not followed), else the first free "stem (n)ext" in the
// same folder for n = 2, 3, … An entry that cannot be examined counts as taken. Fails after
// kMaxNameProbes names.
Result<std::filesystem::path> uniquePath(const std::filesystem::path& path);

// The same for the name `name` in the folder `dir` holds; returns the free name.
Result<std::string> UniqueName(const platform::DirHandle& dir, const std::string& name);

// Copies the regular file `from` to the new file `to` (see platform::CopyNew); TargetExists when
// anything is at `to`.
Result<platform::Placed> copyFile(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Where a move lands: `name` in the folder `dir` holds. `path` is that place written out (the path
// the folder was checked by, and the name), for the move's record and for error texts.
struct Destination {
  const platform::DirHandle& dir;
  std::string name;
  std::filesystem::path path;
};

// How an entry gets to its target: renamed on one volume (it keeps its identity), or copied
// across volumes (the entry at the target is a new one) and the source removed.
enum class MoveWay { Rename, Copy };

// How a move ended: Done, with what now stands at the target, or TargetExists (nothing changed).
struct Landed {
  platform::Placed placed = platform::Placed::Done;
  platform::FileInfo info;  // the entry at the target, when Done
  MoveWay way = MoveWay::Rename;
};

// Moves `from` into `to`: a rename on one volume; across volumes a copy (folders entry by entry in
// lexical order, links recreated with the same target, modification times kept) followed by the
// removal of exactly what was copied. The move goes into the folder `to` holds, whatever has
// become of the path it was opened by. Nothing at the target is ever replaced.
//
// Every move keeps a record in `records` (a folder that must exist) from before anything moves
// until it is done, written to the disk first, so that a crash or power cut at any moment leaves
// a record that names what to finish, undo or report (see SweepMoves). `action` is kept in it for
// that report.
//
// A copy across volumes is written under a hidden temporary name beside the target, flushed to the
// disk, renamed to the target without replacing anything, and only then is the source removed. A
// failed copy leaves the source as it was and removes the partial copy. When the source cannot be
// removed and nothing of it was removed yet, the copy is removed again and that error returned,
// so the entry is in exactly one place. When part of a folder's source was removed, the whole
// copy at the target is the entry now: the move answers Done and what could not be removed
// (including entries that appeared in the source folder during the copy) stays at the source.
//
// `done` runs once the entry is at the target and the source is gone, before the move's record is
// removed, so that a crash before it has run leaves the record for SweepMoves to report.
// `recorded` runs once the record is on the disk, before anything moves.
Result<Landed> moveAny(const std::filesystem::path& from, const Destination& to,
                       const std::filesystem::path& records, MoveAction action,
                       const std::function<void()>& done = {},
                       const std::function<void()>& recorded = {});

// Finishes or undoes the moves recorded in `records` whose process has ended (killed, or the
// computer lost power) so that every entry is whole in exactly one place: a rename is done when
// the recorded entry stands at its target; a copy that had not landed yet is removed; a landed
// copy whose source is still whole is removed too (the move was never reported done, so nothing
// refers to the copy); a landed copy whose source was partly removed stays, and the rest of that
// source goes. Records in use by a live process are left alone. Problems are logged; nothing here
// fails. Returns the moves it found or made complete (the entry at its target, the source gone),
// whose `done` may never have run, with their action (none in records of older versions).
struct FinishedMove {
  std::filesystem::path from, to;
  std::optional<MoveAction> action;
};
std::vector<FinishedMove> SweepMoves(const std::filesystem::path& records);

}  // namespace brevanto
