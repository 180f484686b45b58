// The Mover: every change the user's decisions make on disk. Binning moves an item into the Bin
// folder, filing moves it into a folder under the home folder, restoring moves it back. Nothing is
// deleted here, and nothing is ever overwritten: a taken name gets a counter ("a (2).txt"), also
// when the name is taken between the probe and the move. Every move is appended to "_moved.csv" in
// the Bin.
//
// The Bin is this user's own folder (mode 0700): while a link or another user's folder stands in
// its place, every move fails. Creating a Mover finishes or undoes the moves across volumes that a
// crash or power cut interrupted (see sweepMoves), so it is made once, at start.
//
// Errors: kBadDestinationText (code BadDestination) for a refused destination, "a file already
// exists at the original location" for a restore onto a taken path, else the error of the file
// system operation that failed. Thread-safe: moves and restores are serialised by one lock, so
// two moves never pick the same free name and log records never interleave.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace brevanto {

class Mover {
 public:
  // `bin` is the Bin folder, normally `home` / "Brevanto Bin". The clock dates the log records.
  Mover(std::filesystem::path home, std::filesystem::path bin, Clock clock = SystemClock());

  const std::filesystem::path& Home() const { return home_; }
  const std::filesystem::path& Bin() const { return bin_; }

  // Moves a file or folder into the Bin under its own name (made unique); returns its new path.
  Result<std::filesystem::path> ToBin(const std::filesystem::path& path);

  // Moves a file or folder into the folder named by a destination text (see ResolveDest),
  // creating the folder. Returns the new path, or `path` itself when the item already lies in
  // that folder (then nothing is moved or logged).
  Result<std::filesystem::path> File(const std::filesystem::path& path,
                                     std::string_view destination);

  // Moves an entry back to the exact path it had. Fails, moving nothing, when anything is at
  // `former`.
  Result<void> Restore(const std::filesystem::path& current, const std::filesystem::path& former);

  // The absolute folder a destination text names, or kBadDestinationText.
  Result<std::filesystem::path> ResolveDest(std::string_view destination) const;

  // Runs `hook` with the chosen free name just before each move lands, under the lock. Tests use
  // it to put a file at that name and race the move.
  void SetBeforeMoveHookForTesting(std::function<void(const std::filesystem::path&)> hook);

 private:
  Result<std::filesystem::path> move(const std::filesystem::path& from,
                                     const std::filesystem::path& to, std::string_view action);
  void log(std::string_view action, const std::filesystem::path& from,
           const std::filesystem::path& to);

  const std::filesystem::path home_;
  const std::filesystem::path bin_;
  const Clock clock_;
  std::mutex mu_;  // held for a whole move or restore
  std::function<void(const std::filesystem::path&)> beforeMove_;
};

}  // namespace brevanto
