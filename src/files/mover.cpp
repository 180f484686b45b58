#include "files/mover.h"

#include "base/log.h"
#include "files/move_log.h"
#include "files/paths.h"
#include "files/transfer.h"
#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"

namespace brevanto {
namespace fs = std::filesystem;
using platform::PathFromUTF8;
using platform::PathToUTF8;
using platform::Placed;

namespace {

// How often a move picks a new name because another one appeared at the free name it found,
// before it gives up.
constexpr int kMaxNameRaces = 100;

constexpr std::string_view kOccupiedText = "a file already exists at the original location";

// What a move left at its target, as undo and restore will check it: the entry itself, and for a
// file copied across volumes (a new object) also what the copy kept of the original.
Placement placementOf(const Landed& landed) {
  Placement p{landed.info.device, landed.info.inode, std::nullopt, std::nullopt};
  if (landed.way == MoveWay::Copy && landed.info.type == platform::FileType::Regular) {
    p.size = landed.info.size;
    p.mtimeNs = landed.info.mtimeNs;
  }
  return p;
}

bool stillPlaced(const platform::FileInfo& info, const Placement& p) {
  return info.device == p.device && info.inode == p.inode && (!p.size || info.size == *p.size) &&
         (!p.mtimeNs || info.mtimeNs == *p.mtimeNs);
}

}  // namespace

Mover::Mover(fs::path home, fs::path bin, Clock clock)
    : home_(std::move(home)), bin_(std::move(bin)), clock_(std::move(clock)) {
  // Moves keep their records in the Bin; a Bin that is missing holds none, and one that is not
  // this user's own is not trusted to say what to remove.
  if (!platform::LStat(bin_) || !platform::MakePrivateDir(bin_)) return;
  // A move finished by the sweep, or one cut off between its rename and its log record, is
  // logged now; the log is where a decision the store never heard of is found again.
  for (const FinishedMove& m : SweepMoves(bin_)) {
    // Records of older versions carry no action; theirs is read from the paths.
    const MoveAction action = m.action                             ? *m.action
                              : within(m.from, bin_)               ? MoveAction::Restore
                              : samePath(m.to.parent_path(), bin_) ? MoveAction::Bin
                                                                   : MoveAction::File;
    if (!MoveLogged(bin_, action, PathToUTF8(m.from), PathToUTF8(m.to))) log(action, m.from, m.to);
  }
}

Result<fs::path> Mover::ResolveDest(std::string_view destination) const {
  return brevanto::ResolveDest(destination, home_, bin_);
}

Result<Moved> Mover::ToBin(const fs::path& path) {
  const fs::path from = PathFromUTF8(cleanPath(PathToUTF8(path)));
  if (auto info = platform::LStat(from); !info) return tl::unexpected(info.error());
  if (auto bin = platform::MakePrivateDir(bin_); !bin) return tl::unexpected(bin.error());
  auto dir = platform::DirHandle::Open(bin_, platform::DirHandle::Links::Refuse);
  if (!dir) return tl::unexpected(dir.error());
  return move(from, *dir, MoveAction::Bin);
}

Result<platform::DirHandle> Mover::openDestination(const fs::path& folder) const {
  const fs::path home = PathFromUTF8(cleanPath(PathToUTF8(home_)));
  auto dir = platform::DirHandle::Open(home);
  if (!dir) return dir;
  for (const fs::path& name : folder.lexically_relative(home)) {
    auto child = dir->OpenChild(PathToUTF8(name), platform::Access::Shared);
    if (!child) return child;
    // The check ResolveDest made on the path, made again on the folder now held: a link put on
    // the way since then cannot lead the move into a folder the check refuses.
    auto real = child->RealPath();
    if (!real || !AllowedFolder(*real, home_, bin_)) {
      return Fail(Errc::BadDestination, std::string(kBadDestinationText));
    }
    dir = std::move(child);
  }
  return dir;
}

Result<Moved> Mover::File(const fs::path& path, std::string_view destination) {
  auto folder = ResolveDest(destination);
  if (!folder) return tl::unexpected(folder.error());
  const fs::path from = PathFromUTF8(cleanPath(PathToUTF8(path)));
  if (within(*folder, from)) {
    return Fail(Errc::BadDestination, std::string(kBadDestinationText));
  }
  if (samePath(from.parent_path(), *folder)) return Moved{path, {}};
  auto dir = openDestination(*folder);
  if (!dir) return tl::unexpected(dir.error());
  return move(from, *dir, MoveAction::File);
}

Result<void> Mover::Restore(const fs::path& current, const fs::path& former,
                            const std::optional<Placement>& placed) {
  std::lock_guard lock(mu_);
  if (platform::LStat(former)) return Fail(Errc::Conflict, std::string(kOccupiedText));
  // Another file put in the entry's place (a new download of the same name, say) is not the
  // user's to have moved back; it stays where it is. A missing entry fails in the move below.
  if (auto info = platform::LStat(current); placed && info && !stillPlaced(*info, *placed)) {
    return Fail(Errc::Conflict, std::string(kNotMovedHereText));
  }
  if (auto made = platform::MakeDirs(former.parent_path(), platform::Access::Shared); !made)
    return made;
  if (auto bin = platform::MakePrivateDir(bin_); !bin) return bin;
  auto dir = platform::DirHandle::Open(former.parent_path());
  if (!dir) return tl::unexpected(dir.error());
  auto moved = moveAny(current, Destination{*dir, PathToUTF8(former.filename()), former}, bin_,
                       MoveAction::Restore, [&] { finish(MoveAction::Restore, current, former); });
  if (!moved) return tl::unexpected(moved.error());
  // Something took the path after the check above; it stays, and so does the entry.
  if (moved->placed == Placed::TargetExists) {
    return Fail(Errc::Conflict, std::string(kOccupiedText));
  }
  return {};
}

Result<Moved> Mover::move(const fs::path& from, const platform::DirHandle& into,
                          MoveAction action) {
  std::lock_guard lock(mu_);
  if (auto info = platform::LStat(from); !info) return tl::unexpected(info.error());
  // The Bin holds the records of moves and the move log, whatever the move.
  if (auto bin = platform::MakePrivateDir(bin_); !bin) return tl::unexpected(bin.error());
  for (int attempt = 0; attempt < kMaxNameRaces; ++attempt) {
    auto name = UniqueName(into, PathToUTF8(from.filename()));
    if (!name) return tl::unexpected(name.error());
    const fs::path target = into.Path() / PathFromUTF8(*name);
    // Logged before the move lets go of its record, so a crash between the two leaves the
    // record, and the sweep at the next start logs the move.
    auto moved = moveAny(
        from, Destination{into, *name, target}, bin_, action, [&] { finish(action, from, target); },
        [&] {
          if (beforeMove_) beforeMove_(target);
        });
    if (!moved) return tl::unexpected(moved.error());
    if (moved->placed == Placed::Done) return Moved{target, placementOf(*moved)};
    // The free name was taken after the probe; probe again.
  }
  return Fail("no free name for " + PathToUTF8(into.Path() / from.filename()) +
              ": names keep being taken");
}

void Mover::finish(MoveAction action, const fs::path& from, const fs::path& to) {
  if (afterMove_) afterMove_(MoveStage::Moved);
  log(action, from, to);
  if (afterMove_) afterMove_(MoveStage::Logged);
}

void Mover::log(MoveAction action, const fs::path& from, const fs::path& to) {
  // The move has happened; a log that cannot be written must not turn it into a failure.
  if (auto r = AppendMoveLog(bin_, clock_(), action, PathToUTF8(from), PathToUTF8(to)); !r) {
    Log("move log: {}", r.error().text);
  }
}

}  // namespace brevanto
