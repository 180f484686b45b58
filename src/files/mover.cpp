#include "files/mover.h"

#include "base/log.h"
#include "files/move_log.h"
#include "files/paths.h"
#include "files/transfer.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace brevanto {
namespace fs = std::filesystem;
using platform::Placed;

namespace {

// How often a move picks a new name because another one appeared at the free name it found,
// before it gives up.
constexpr int kMaxNameRaces = 100;

constexpr std::string_view kOccupiedText = "a file already exists at the original location";

}  // namespace

Mover::Mover(fs::path home, fs::path bin, Clock clock)
    : home_(std::move(home)), bin_(std::move(bin)), clock_(std::move(clock)) {
  // Moves across volumes keep their records in the Bin; a Bin that is missing holds none, and one
  // that is not this user's own is not trusted to say what to remove.
  if (!platform::LStat(bin_) || !platform::MakePrivateDir(bin_)) return;
  // A move finished by the sweep, or one cut off between its end and its log record, is logged
  // now; the log is where a decision the store never heard of is found again.
  for (const FinishedMove& m : sweepMoves(bin_)) {
    const std::string_view action = within(m.from, bin_) ? "restore"
                                    : samePath(m.to.parent_path().native(), bin_.native()) ? "bin"
                                                                                           : "file";
    if (!moveLogged(bin_, action, m.from.native(), m.to.native())) log(action, m.from, m.to);
  }
}

Result<fs::path> Mover::ResolveDest(std::string_view destination) const {
  return brevanto::ResolveDest(destination, home_, bin_);
}

void Mover::SetBeforeMoveHookForTesting(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(mu_);
  beforeMove_ = std::move(hook);
}

Result<fs::path> Mover::ToBin(const fs::path& path) {
  const fs::path from(cleanPath(path.native()));
  return move(from, bin_ / from.filename(), "bin");
}

Result<fs::path> Mover::File(const fs::path& path, std::string_view destination) {
  auto folder = ResolveDest(destination);
  if (!folder) return tl::unexpected(folder.error());
  const fs::path from(cleanPath(path.native()));
  if (within(*folder, from)) {
    return Fail(Errc::BadDestination, std::string(kBadDestinationText));
  }
  if (samePath(from.parent_path().native(), folder->native())) return path;
  if (auto made = platform::MakeDirs(*folder, 0755); !made) return tl::unexpected(made.error());
  return move(from, *folder / from.filename(), "file");
}

Result<void> Mover::Restore(const fs::path& current, const fs::path& former) {
  std::lock_guard lock(mu_);
  if (platform::LStat(former)) return Fail(std::string(kOccupiedText));
  if (auto made = platform::MakeDirs(former.parent_path(), 0755); !made) return made;
  if (auto bin = platform::MakePrivateDir(bin_); !bin) return bin;
  auto moved = moveAny(current, former, bin_, [&] { log("restore", current, former); });
  if (!moved) return tl::unexpected(moved.error());
  // Something took the path after the check above; it stays, and so does the entry.
  if (*moved == Placed::TargetExists) return Fail(std::string(kOccupiedText));
  return {};
}

Result<fs::path> Mover::move(const fs::path& from, const fs::path& to, std::string_view action) {
  std::lock_guard lock(mu_);
  if (auto info = platform::LStat(from); !info) return tl::unexpected(info.error());
  // The Bin holds the records of moves across volumes and the move log, whatever the move.
  if (auto bin = platform::MakePrivateDir(bin_); !bin) return tl::unexpected(bin.error());
  for (int attempt = 0; attempt < kMaxNameRaces; ++attempt) {
    auto target = uniquePath(to);
    if (!target) return target;
    if (beforeMove_) beforeMove_(*target);
    // Logged before a move across volumes lets go of its record, so a crash between the two
    // leaves the record, and the sweep at the next start logs the move.
    auto moved = moveAny(from, *target, bin_, [&] { log(action, from, *target); });
    if (!moved) return tl::unexpected(moved.error());
    if (*moved == Placed::Done) return target;
    // The free name was taken after the probe; probe again.
  }
  return Fail("no free name for " + to.string() + ": names keep being taken");
}

void Mover::log(std::string_view action, const fs::path& from, const fs::path& to) {
  // The move has happened; a log that cannot be written must not turn it into a failure.
  if (auto r = appendMoveLog(bin_, clock_(), action, from.native(), to.native()); !r) {
    Log("move log: {}", r.error().text);
  }
}

}  // namespace brevanto
