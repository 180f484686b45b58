// Sorter: the person's decisions carried out on disk and in the store together. Each decision,
// undo or restore moves the file with the Mover, records the result in the Store, and moves the
// file back when the record fails, so the store and the disk never drift apart.
//
// Errors callers compare (the texts are the ones people see):
//   Errc::NotFound        "not found", "nothing to undo", "not in the Bin"
//   Errc::AlreadyDecided  "already sorted"
//   Errc::OutOfScope      "outside the folders Brevanto scans"
//   Errc::Gone            "the file isn't there any more" (a decision forgets the item; an undo
//                         or restore finds the entry gone from where the decision put it)
//   Errc::NoDestination   "choose a folder"
//   Errc::BadDestination  the Mover's refusal of a destination
//   Errc::UnknownAction   "unknown action"
//   Errc::Conflict        the Mover's refusal to move an entry back (its own text)
// Anything else, a failure of the store included, is Errc::Internal with the failing move's or
// record's own text.
//
// Threads: every method may be called from any thread. Decisions, undos and restores of one item
// run one at a time; the lock order is item guard, then the Mover's lock, then SQLite's write lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "config/config.h"
#include "files/mover.h"
#include "model/records.h"
#include "store/store.h"

namespace brevanto {

struct BinEmptied {
  int64_t count = 0;  // entries sent to the system trash
  int64_t bytes = 0;
};

class Sorter {
 public:
  // The parts must outlive the Sorter.
  Sorter(Store& store, Mover& mover, std::shared_ptr<Config> cfg, Clock now);

  // Carries out a decision on a pending item. For File, an empty dest takes the item's AI advice
  // or, without one, its rule suggestion when either says File. No decision stands for an
  // action the phone named that does not exist: it fails with UnknownAction, but only after the
  // item's own checks, so a card that is gone or sorted already says so first.
  Result<void> Decide(int64_t id, std::optional<Decision> decision, const std::string& dest);

  // Takes back the newest action; returns the id of the item it concerned.
  Result<int64_t> Undo();

  // Moves one binned item back from the Bin; actionID names its Binned action.
  Result<void> Restore(int64_t actionID);

  // Sends everything in the Bin to the system trash, one entry at a time under its item's guard,
  // and forgets each entry as soon as it is in the trash (an entry whose file is gone is only
  // forgotten). Fails with the trash's error at the first entry it refuses; the entries before
  // it stay emptied.
  Result<BinEmptied> EmptyBin();

  // Records the moves that the program made but stopped before recording (the Mover, made first,
  // has logged every move a stop cut off): an entry of the Bin folder that the move log says was
  // binned from the path of a pending item becomes that item's binning; a pending item's file that
  // the log's newest record of it says was filed, and is there, becomes its filing; and an entry
  // that the log says was moved back, and is back at its former path, has its binning or filing
  // undone, as if each decision had finished. Anything else is logged and left where it is.
  // Called once at start, before the first scan forgets the item whose file has moved.
  void RecordStrays();

  // Fills in what a card shows beside the stored item: name, folder, ext and the rule
  // suggestion made with its duplicate siblings.
  void Describe(Item& item, TimePoint now);

 private:
  // Decisions, undos and restores of one item run one at a time. Without this, a second phone
  // that finds the file already moved by the first would take it for gone and forget the row
  // under the first, whose record would then fail and move the file back: both would fail and
  // the card would vanish until the next scan.
  class ItemGuard {
   public:
    ItemGuard(Sorter& s, int64_t id);
    ~ItemGuard();
    ItemGuard(const ItemGuard&) = delete;
    ItemGuard& operator=(const ItemGuard&) = delete;

   private:
    Sorter& s_;
    int64_t id_;
  };

  bool inScope(const std::string& path) const;
  Result<void> undoAction(const Action& action);
  void moveBack(const Moved& moved, const std::string& former);
  void recordStrayFiling(const std::string& from, const std::string& to);
  void recordStrayRestore(const std::string& from, const std::string& to);
  Result<void> decideBin(const Item& item, int64_t now);
  Result<void> decideFile(const Item& item, const std::string& dest, int64_t now);

  Store& store_;
  Mover& mover_;
  std::shared_ptr<Config> cfg_;
  Clock now_;

  std::mutex guardsMu_;  // guards busy_; never held while waiting for anything else
  std::condition_variable guardsFreed_;
  std::set<int64_t> busy_;  // ids of the items being decided, undone or restored
};

}  // namespace brevanto
