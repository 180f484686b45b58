#include "sorting/sorter.h"

#include "advice/suggest.h"
#include "advice/texts.h"
#include "base/log.h"
#include "base/path_text.h"
#include "discovery/classify.h"
#include "files/move_log.h"
#include "files/paths.h"
#include "files/transfer.h"
#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/trash.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using platform::PathFromUTF8;
using platform::PathToUTF8;

constexpr int64_t kSnoozeSeconds = 259200;  // three days
constexpr int kBinEmptied = 100000;
// How far back the move log is read for moves a stop cut off before they were recorded: only the
// last few moves can be, one per decision in flight.
constexpr size_t kStrayRecords = 256;

// What stands at a path now, for a move recorded after the fact.
std::optional<Placement> placementAt(const std::string& path) {
  auto info = platform::LStat(PathFromUTF8(path));
  if (!info) return std::nullopt;
  return Placement{info->device, info->inode, std::nullopt, std::nullopt};
}

// A lookup of what the person named that failed: a missing row is answered with `missing`, in
// the words the phone shows; any other failure is the store's own and stays Internal, so a broken
// database never reads as "not found".
Error lookupFailure(const Error& e, std::string missing) {
  if (e.code == Errc::NotFound) return Error{Errc::NotFound, std::move(missing)};
  return Error{Errc::Internal, e.text};
}

// An undo or restore that failed: the Mover's refusals (something stands at the former place, the
// entry is not the one moved) keep their Conflict, an entry gone from where the decision put it is
// Gone, and any other failure of the move or the record is Internal with its own text.
Error undoFailure(const Error& e) {
  if (e.code == Errc::Conflict) return e;
  if (e.code == Errc::NotFound) return Error{Errc::Gone, "the file isn't there any more"};
  return Error{Errc::Internal, e.text};
}

}  // namespace

// Waits until no other guard holds this id, then marks it busy. Guards on different ids do not
// wait for each other's work. A thread that already holds an id must not ask for it again: it
// would wait for itself forever.
Sorter::ItemGuard::ItemGuard(Sorter& s, int64_t id) : s_(s), id_(id) {
  std::unique_lock lock(s_.guardsMu_);
  s_.guardsFreed_.wait(lock, [&] { return !s_.busy_.count(id_); });
  s_.busy_.insert(id_);
}

Sorter::ItemGuard::~ItemGuard() {
  {
    std::lock_guard lock(s_.guardsMu_);
    s_.busy_.erase(id_);
  }
  // Waiters for every id share this one condition variable. Waking a single thread could pick one
  // whose id is still busy and leave the right one asleep.
  s_.guardsFreed_.notify_all();
}

Sorter::Sorter(Store& store, Mover& mover, std::shared_ptr<Config> cfg, Clock now)
    : store_(store), mover_(mover), cfg_(std::move(cfg)), now_(std::move(now)) {}

// A root itself is out of scope; only what lies beneath it may be decided on.
bool Sorter::inScope(const std::string& path) const {
  for (const std::string& root : cfg_->Snapshot().settings.roots) {
    if (within(path, root) && !samePath(path, root)) return true;
  }
  return false;
}

void Sorter::Describe(Item& item, TimePoint now) {
  const std::string home = PathToUTF8(cfg_->Snapshot().home);
  item.name = std::string(BaseName(item.path));
  item.folder = DisplayFolder(item.path, home);
  item.ext = IsFolderKind(item.kind) ? "" : Ext(item.name);
  std::vector<Item> siblings;
  if (item.dups >= 1) {
    if (auto found = store_.DupSiblings(item.id)) {
      siblings = std::move(*found);
      for (Item& s : siblings) {
        s.name = std::string(BaseName(s.path));
        s.folder = DisplayFolder(s.path, home);
      }
    }
  }
  item.suggest = Suggest(siblings, home, now, item);
}

// Puts the file back after a move whose record failed; a failure here cannot be helped.
void Sorter::moveBack(const Moved& moved, const std::string& former) {
  if (auto back = mover_.Restore(moved.path, PathFromUTF8(former), moved.placed); !back) {
    Log("decide: cannot move {} back: {}", former, back.error().text);
  }
}

Result<void> Sorter::decideBin(const Item& item, int64_t now) {
  auto moved = mover_.ToBin(PathFromUTF8(item.path));
  if (!moved) return tl::unexpected(moved.error());
  auto recorded =
      store_.Decide(Outcome::Binned, PathToUTF8(moved->path), "", now, item, moved->placed);
  if (!recorded) moveBack(*moved, item.path);
  return recorded;
}

Result<void> Sorter::decideFile(const Item& item, const std::string& dest, int64_t now) {
  auto moved = mover_.File(PathFromUTF8(item.path), dest);
  if (!moved) return tl::unexpected(moved.error());
  if (PathToUTF8(moved->path) == item.path)
    return store_.Decide(Outcome::Filed, "", dest, now, item);
  auto recorded =
      store_.Decide(Outcome::Filed, PathToUTF8(moved->path), dest, now, item, moved->placed);
  if (!recorded) moveBack(*moved, item.path);
  return recorded;
}

Result<void> Sorter::Decide(int64_t id, std::optional<Decision> decision, const std::string& dest) {
  ItemGuard guard(*this, id);
  auto found = store_.Get(id);
  if (!found) return tl::unexpected(lookupFailure(found.error(), "not found"));
  Item item = std::move(*found);
  if (item.status != Status::Pending) return Fail(Errc::AlreadyDecided, "already sorted");
  if (!inScope(item.path)) return Fail(Errc::OutOfScope, "outside the folders Brevanto scans");
  if (!platform::LStat(PathFromUTF8(item.path))) {
    if (auto forgotten = store_.Forget(item.id); !forgotten) {
      Log("decide {}: forget: {}", item.id, forgotten.error().text);
    }
    return Fail(Errc::Gone, "the file isn't there any more");
  }
  if (!decision) return Fail(Errc::UnknownAction, "unknown action");
  const TimePoint now = now_();
  Result<void> outcome;
  switch (*decision) {
    case Decision::Bin:
      outcome = decideBin(item, UnixSeconds(now));
      break;
    case Decision::Keep:
      outcome = store_.Decide(Outcome::Kept, "", "", UnixSeconds(now), item);
      break;
    case Decision::File: {
      std::string to = dest;
      if (to.empty()) {
        Item described = item;
        Describe(described, now);
        if (described.ai && described.ai->action == Decision::File) {
          to = described.ai->dest;
        } else if (described.suggest && described.suggest->action == Decision::File) {
          to = described.suggest->dest;
        }
      }
      if (to.empty()) return Fail(Errc::NoDestination, "choose a folder");
      outcome = decideFile(item, to, UnixSeconds(now));
      break;
    }
    case Decision::Later:
      outcome = store_.Snooze(item.id, UnixSeconds(now) + kSnoozeSeconds);
      break;
  }
  if (outcome) return outcome;
  switch (outcome.error().code) {
    case Errc::AlreadyDecided:
      return Fail(Errc::AlreadyDecided, "already sorted");
    case Errc::BadDestination:
      return outcome;
    default:
      // The codes of the checks above describe the item; a failed move or record is none of them
      // (a file that vanished during its move is no "not found" of the item).
      return Fail(Errc::Internal, outcome.error().text);
  }
}

Result<void> Sorter::undoAction(const Action& action) {
  if (!action.toPath.empty()) {
    if (auto back = mover_.Restore(PathFromUTF8(action.toPath), PathFromUTF8(action.fromPath),
                                   action.placed);
        !back) {
      return back;
    }
  }
  return store_.Undo(action);
}

Result<int64_t> Sorter::Undo() {
  auto last = store_.LastAction();
  if (!last) return tl::unexpected(lookupFailure(last.error(), "nothing to undo"));
  ItemGuard guard(*this, last->itemId);
  // Another undo may have taken this action while this one waited for the item.
  auto current = store_.ActionByID(last->id);
  if (!current) return tl::unexpected(lookupFailure(current.error(), "nothing to undo"));
  if (auto undone = undoAction(*current); !undone) {
    return tl::unexpected(undoFailure(undone.error()));
  }
  return last->itemId;
}

Result<void> Sorter::Restore(int64_t actionID) {
  auto action = store_.ActionByID(actionID);
  if (!action) return tl::unexpected(lookupFailure(action.error(), "not in the Bin"));
  if (action->action != Outcome::Binned) return Fail(Errc::NotFound, "not in the Bin");
  ItemGuard guard(*this, action->itemId);
  auto latest = store_.LatestActionID(action->itemId);
  if (!latest) return Fail(Errc::Internal, latest.error().text);
  if (*latest != action->id) return Fail(Errc::NotFound, "not in the Bin");
  if (auto undone = undoAction(*action); !undone) {
    return tl::unexpected(undoFailure(undone.error()));
  }
  return {};
}

Result<BinEmptied> Sorter::EmptyBin() {
  auto entries = store_.BinEntries(kBinEmptied);
  if (!entries) return Fail(Errc::Internal, entries.error().text);
  const ConfigData snap = cfg_->Snapshot();
  const fs::path bin = snap.BinDir();
  const std::string binText = PathToUTF8(bin);
  // A demo's home folder is its own world, trash included.
  const fs::path trashHome = snap.demo ? snap.home : fs::path();
  BinEmptied emptied;
  // One entry at a time, each under its item's guard: a restore of the same item waits, or has
  // already taken the entry out of the Bin. Each entry is forgotten as soon as it is in the trash,
  // so a failure further on leaves no entry listed whose file is gone.
  for (const Action& a : *entries) {
    if (a.toPath.empty() || !within(a.toPath, binText) || samePath(a.toPath, binText)) continue;
    ItemGuard guard(*this, a.itemId);
    auto latest = store_.LatestActionID(a.itemId);
    if (!latest) return Fail(Errc::Internal, latest.error().text);
    // Restored, or decided again after a restore, while the earlier entries were emptied.
    if (*latest != a.id) continue;
    if (platform::LStat(PathFromUTF8(a.toPath))) {
      if (auto sent = platform::MoveToTrash({PathFromUTF8(a.toPath)}, trashHome); !sent) {
        // A file that went away meanwhile is as good as sent.
        if (platform::LStat(PathFromUTF8(a.toPath))) return Fail(Errc::Internal, sent.error().text);
      } else {
        ++emptied.count;
        emptied.bytes += a.size;
      }
    }
    if (auto forgotten = store_.ForgetBinned({a.itemId}); !forgotten) {
      Log("empty bin: {}", forgotten.error().text);
    }
  }
  return emptied;
}

void Sorter::recordStrayFiling(const std::string& from, const std::string& to) {
  const fs::path home = cfg_->Snapshot().home;
  auto item = store_.PendingAt(from);
  if (!item || !within(to, PathToUTF8(home))) return;
  // The destination as the phone would have named it: the folder relative to the home folder.
  const std::string dest =
      SlashedPath(PathToUTF8(PathFromUTF8(to).parent_path().lexically_relative(home)));
  ItemGuard guard(*this, item->id);
  if (auto r = store_.Decide(Outcome::Filed, to, dest, UnixSeconds(now_()), *item, placementAt(to));
      !r) {
    Log("sort: record the filing of {}: {}", from, r.error().text);
  } else {
    Log("sort: recorded the filing of {}, made just before the program stopped", from);
  }
}

void Sorter::recordStrayRestore(const std::string& from, const std::string& to) {
  auto action = store_.LatestActionTo(from);
  if (!action || action->fromPath != to) return;
  ItemGuard guard(*this, action->itemId);
  auto latest = store_.LatestActionID(action->itemId);
  if (!latest) {
    Log("bin: record the restore of {}: {}", to, latest.error().text);
    return;
  }
  if (*latest != action->id) return;
  if (auto r = store_.Undo(*action); !r) {
    Log("bin: record the restore of {}: {}", to, r.error().text);
  } else {
    Log("bin: recorded the restore of {}, made just before the program stopped", to);
  }
}

void Sorter::RecordStrays() {
  const fs::path bin = cfg_->Snapshot().BinDir();
  auto names = platform::ListDir(bin);
  if (!names) return;
  auto entries = store_.BinEntries(kBinEmptied);
  if (!entries) {
    Log("bin: {}", entries.error().text);
    return;
  }
  std::set<std::string> listed;
  for (const Action& a : *entries) listed.insert(a.toPath);
  // Filings and restores: only the newest record that names a path tells where its entry went
  // last, and only when the disk agrees (nothing at "from", something at "to").
  std::set<std::string> named;
  for (const LoggedMove& m : RecentMoves(bin, kStrayRecords)) {
    const bool newest = !named.count(m.from) && !named.count(m.to);
    named.insert(m.from);
    named.insert(m.to);
    if (!newest || platform::LStat(PathFromUTF8(m.from)) || !platform::LStat(PathFromUTF8(m.to)))
      continue;
    if (m.action == MoveAction::File) {
      recordStrayFiling(m.from, m.to);
    } else if (m.action == MoveAction::Restore) {
      recordStrayRestore(m.from, m.to);
    }
  }
  for (const std::string& name : *names) {
    // The move log, and the hidden names of moves across volumes in progress.
    if (name == kMoveLogName || name.starts_with(kMoveRecordPrefix) ||
        name.starts_with(kCopyPartPrefix)) {
      continue;
    }
    const std::string entry = PathToUTF8(bin / PathFromUTF8(name));
    if (listed.count(entry)) continue;
    auto from = LastMoveFrom(bin, MoveAction::Bin, entry);
    if (!from) {
      Log("bin: {} is on no list", entry);
      continue;
    }
    auto item = store_.PendingAt(*from);
    if (!item || platform::LStat(PathFromUTF8(*from))) {
      Log("bin: {} is on no list", entry);
      continue;
    }
    ItemGuard guard(*this, item->id);
    if (auto r = store_.Decide(Outcome::Binned, entry, "", UnixSeconds(now_()), *item,
                               placementAt(entry));
        !r) {
      Log("bin: record {}: {}", entry, r.error().text);
    } else {
      Log("bin: recorded {}, binned just before the program stopped", entry);
    }
  }
}

}  // namespace brevanto
