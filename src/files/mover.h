// The Mover: every change the user's decisions make on disk. Binning moves an item into the Bin
// folder, filing moves it into a folder under the home folder, restoring moves it back. Nothing is
// deleted here, and nothing is ever overwritten: a taken name gets a counter ("a (2).txt"), also
// when the name is taken between the probe and the move. Every move is appended to "_moved.csv" in
// the Bin.
//
// The Bin is this user's own folder (mode 0700): while a link or another user's folder stands in
// its place, every move fails. Every move keeps a record in the Bin while it runs; creating a Mover
// finishes or undoes the moves that a crash or power cut interrupted and logs those that happened
// (see SweepMoves), so it is made once, at start.
//
// Filing checks the destination folder on the folder it holds open and moves into that folder, so
// a link put on the way after the check is never followed.
//
// Errors: kBadDestinationText (code BadDestination) for a refused destination, "a file already
// exists at the original location" for a restore onto a taken path and kNotMovedHereText for a
// restore of an entry that is not the one moved there (both code Conflict), else the error of the
// file system operation that failed. Thread-safe: moves and restores are serialised by one lock, so
// two moves never pick the same free name and log records never interleave.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "files/move_log.h"
#include "model/records.h"
#include "platform/files.h"

namespace brevanto {

inline constexpr std::string_view kNotMovedHereText =
    "the file there is not the one Brevanto moved";

// Where a move put an entry, and the entry it put there.
struct Moved {
  std::filesystem::path path;
  Placement placed;
};

// Where a move stands when the after-move hook runs: the entry has moved, or the move log has
// its record too.
enum class MoveStage { Moved, Logged };

class Mover {
 public:
  // `bin` is the Bin folder, normally `home` / "Brevanto Bin". The clock dates the log records.
  Mover(std::filesystem::path home, std::filesystem::path bin, Clock clock = SystemClock());

  const std::filesystem::path& Home() const { return home_; }
  const std::filesystem::path& Bin() const { return bin_; }

  // Moves a file or folder into the Bin under its own name (made unique).
  Result<Moved> ToBin(const std::filesystem::path& path);

  // Moves a file or folder into the folder named by a destination text (see ResolveDest),
  // creating the folder. Answers the new path, or `path` itself when the item already lies in
  // that folder (then nothing is moved or logged).
  Result<Moved> File(const std::filesystem::path& path, std::string_view destination);

  // Moves an entry back to the exact path it had. Fails, moving nothing, when anything is at
  // `former`, or when `placed` is given and the entry at `current` is not that one any more.
  Result<void> Restore(const std::filesystem::path& current, const std::filesystem::path& former,
                       const std::optional<Placement>& placed = std::nullopt);

  // The absolute folder a destination text names, or kBadDestinationText.
  Result<std::filesystem::path> ResolveDest(std::string_view destination) const;

 private:
  friend class MoverTesting;  // sets the hooks below

  Result<Moved> move(const std::filesystem::path& from, const platform::DirHandle& into,
                     MoveAction action);
  Result<platform::DirHandle> openDestination(const std::filesystem::path& folder) const;
  void log(MoveAction action, const std::filesystem::path& from, const std::filesystem::path& to);
  void finish(MoveAction action, const std::filesystem::path& from,
              const std::filesystem::path& to);

  const std::filesystem::path home_;
  const std::filesystem::path bin_;
  const Clock clock_;
  std::mutex mu_;  // held for a whole move or restore
  // The moments tests race or end a move at (see mover_testing.h); empty in the program.
  std::function<void(const std::filesystem::path&)> beforeMove_;
  std::function<void(MoveStage)> afterMove_;
};

}  // namespace brevanto
