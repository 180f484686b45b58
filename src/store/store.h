// Store: the one owner of state.db. Every SQL statement of the program lives in its methods, with
// positional parameters; the only text ever composed into a statement is a fixed fragment of the
// deck, sort and index-choice tables, the decimal large-file bound and lists of "?" placeholders.
//
// Safe to call from any thread: each call borrows a connection from a pool of at most four.
// SQLite serialises writers; a writer waits up to 5 s for the lock before failing as busy.
//
// The status figures (Totals, Counts, BinTotals) come from one pass over the items and are kept
// until the next write through the store, a commit by any other connection to the database (such
// as another copy of the program during a hand-over) or the end of the earliest snooze among
// pending items, so a dashboard that asks every few seconds costs little while nothing changes.
// Figures that could not all be read are never kept.
//
// Errors callers compare: Errc::NotFound ("not found"), Errc::AlreadyDecided ("already decided"),
// Errc::UnknownDeck ("unknown deck \"music\""). Every other failure is Errc::Internal with the
// database's text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "model/records.h"
#include "store/sqlite.h"

namespace brevanto {

// What one synchronisation did. found counts every record given, including those skipped because
// their file vanished before it was stored; added counts inserted rows; gone counts deleted rows
// that were pending.
struct SyncCounts {
  int64_t found = 0, added = 0, gone = 0;
};

// The outcome of Sync: the counts reached, and the error when the synchronisation failed and was
// rolled back (then nothing of it is in the table, but the counts say how far it got).
struct SyncResult {
  SyncCounts counts;
  std::optional<Error> error;
  // How long the write lock was held, from the first write to the commit (zero when the scan
  // changed nothing and so never took it).
  std::chrono::microseconds writeLockHeld{0};

  explicit operator bool() const { return !error; }
};

// Number and total size of the items in the Bin.
struct BinSummary {
  int64_t count = 0;
  int64_t bytes = 0;
};

// Figures for the status answer, the report and the reminder. kept, binned, binnedB, filed and
// today count decisions taken (net of undos), not items in a status now.
struct Totals {
  int64_t pending = 0;
  int64_t pendingB = 0;
  int64_t kept = 0;
  int64_t binned = 0;
  int64_t binnedB = 0;
  int64_t filed = 0;
  int64_t today = 0;
  int64_t newPending = 0;
  int64_t streak = 0;

  bool operator==(const Totals&) const = default;
};

// The outcome of Store::Totals: the figures, and the error when the items or ledger figures could
// not be read (then the figures hold what was read before the failure, the rest are 0).
struct TotalsResult {
  Totals totals;
  std::optional<Error> error;

  explicit operator bool() const { return !error; }
};

// One row of the daily ledger as reported to the cloud service. Action and kind are the stored
// texts, passed on as they are: a row is marked reported by matching them exactly.
struct DailyRow {
  std::string day;  // local date, "2025-03-09"
  std::string action;
  std::string kind;
  int64_t count = 0;
  int64_t bytes = 0;

  bool operator==(const DailyRow&) const = default;
};

// {"pending","pending_bytes","kept","binned","binned_bytes","filed","today","new_pending","streak"}
nlohmann::ordered_json ToJSON(const Totals& t);
// {"day","action","kind","count","bytes"}
nlohmann::ordered_json ToJSON(const DailyRow& r);

// Which page of which deck Store::Queue reads.
struct QueueQuery {
  std::string deck = "all";  // a name of DeckNames()
  std::string sort;          // "smart", "newest", "oldest", "largest"; anything else means "smart"
  int limit = 8;
  std::vector<int64_t> exclude;  // ids left out
  int64_t largeBytes = 0;        // the lower bound of the "large" deck
  bool includeCode = true;       // false leaves projects and code files out of every deck
  int64_t now = 0;               // Unix seconds; items snoozed until after it are left out
};

// The deck names in display order: "new", "all", "screenshots", …, "duplicates".
const std::vector<std::string>& DeckNames();

// The local calendar date of a moment in the process's time zone, written "2025-03-09".
std::string LocalDay(TimePoint t);

class Store {
 public:
  explicit Store(std::unique_ptr<sql::Pool> pool);
  ~Store();

  // The value of a meta key; empty when the key is missing.
  Result<std::string> Meta(const std::string& key);
  Result<void> SetMeta(const std::string& key, const std::string& value);

  Result<void> Close();

  // --- Scan synchronisation and duplicate candidates ---------------------------------------------

  // Merges one scan's records into the items table in one transaction: unknown paths are
  // inserted (new when baselineExists) unless the file vanished meanwhile, pending rows are
  // refreshed, decided rows are left alone, and pending or kept rows that were not found are
  // deleted. Any failure rolls everything back; the result carries the counts reached. A decision
  // committed by another connection while the stored rows are being read makes the first write
  // fail as busy, and the whole synchronisation is rolled back (the next scan tries again).
  // The write lock is held only for the writes themselves.
  SyncResult Sync(const std::vector<Found>& found, int64_t now, bool baselineExists);

  // Files of at least 4096 bytes, not cloud placeholders, without a current fingerprint, whose
  // size is shared by another file; at most limit, in the database's order.
  // Read in ascending id from afterID on, so a pass pages through them without grouping the
  // whole table on every call.
  Result<std::vector<Item>> HashCandidates(int limit, int64_t afterID = 0);
  // How many rows HashCandidates would page through from the start.
  Result<int64_t> CountHashCandidates();
  Result<void> SetHash(int64_t id, const std::string& hash, int64_t mtime);
  struct HashUpdate {
    int64_t id = 0;
    std::string hash;
    int64_t mtime = 0;
  };
  // Stores a batch of fingerprints in one transaction.
  Result<void> SetHashes(const std::vector<HashUpdate>& updates);

  // The stored measurements of project items by path.
  Result<std::map<std::string, ProjectInfo>> Projects();

  // Deletes a pending item whose file vanished; decided items are left alone.
  Result<void> Forget(int64_t id);

  // --- Decks and queue ---------------------------------------------------------------------------

  // A page of at most query.limit pending, unsnoozed items of a deck in a sort order, always
  // ending with ascending id. Errc::UnknownDeck for a deck not in the table. dups is filled per
  // item, best effort.
  Result<std::vector<Item>> Queue(const QueueQuery& query);

  // The number of cards each deck would show now, keyed by deck name.
  Result<std::map<std::string, int64_t>> Counts(int64_t largeBytes, bool includeCode, int64_t now);

  // One item with its dups; Errc::NotFound when no row has that id.
  Result<Item> Get(int64_t id);
  // The pending item stored at exactly this path; Errc::NotFound when there is none.
  Result<Item> PendingAt(const std::string& path);

  // The other copies of an item's fingerprint that are not in the Bin, oldest modification first.
  Result<std::vector<Item>> DupSiblings(int64_t id);

  // --- Decisions, undo and the Bin ledger --------------------------------------------------------

  // Records a decision in one transaction: the item's status (the one the outcome leaves), its
  // new path (when toPath is not empty and differs), an action and the day's counters. dest is
  // the filing destination as the phone named it (empty for none). item is as read by Get: its
  // path, kind and size are recorded. Errc::AlreadyDecided when the item is no longer pending (or
  // gone); of two concurrent decisions on one item exactly one succeeds.
  // placed, when given, is what the move left at toPath; undo and restore check it.
  Result<void> Decide(Outcome outcome, const std::string& toPath, const std::string& dest,
                      int64_t at, const Item& item,
                      const std::optional<Placement>& placed = std::nullopt);

  // The most recent action not undone yet, whatever its item; Errc::NotFound when none is left.
  Result<Action> LastAction();

  // Reverts an action in one transaction: marks it undone, puts the item back to pending at its
  // old path, and lowers the counters of the day the decision was made. An action without a
  // known outcome (a damaged row) leaves the counters alone.
  Result<void> Undo(const Action& action);

  // For each binned item, its latest action when that is the binning; newest first.
  Result<std::vector<Action>> BinEntries(int limit);

  // An action that is not undone; Errc::NotFound otherwise.
  Result<Action> ActionByID(int64_t id);

  // The newest action not undone whose to path is exactly this one; Errc::NotFound when none.
  Result<Action> LatestActionTo(const std::string& toPath);

  // The highest id of the item's actions that are not undone; 0 when none.
  Result<int64_t> LatestActionID(int64_t itemId);

  // Forgets emptied Bin items and takes all their actions out of the undo history, in one
  // transaction. Items no longer binned are left alone; the daily counters are unchanged.
  Result<void> ForgetBinned(const std::vector<int64_t>& itemIds);

  // Leaves a pending item out of the decks until the given time; decided items are untouched.
  Result<void> Snooze(int64_t id, int64_t until);

  // Stores the AI's suggestion for an item, replacing any earlier one.
  Result<void> SetAI(int64_t id, const Suggestion& suggestion);

  // The items in the Bin now.
  Result<BinSummary> BinTotals();

  // --- Totals, streak and daily rows -------------------------------------------------------------

  // An error when the items or ledger figures cannot be read, with the figures read so far;
  // today and streak are 0 when their reads fail, which is no error.
  TotalsResult Totals(TimePoint now);

  // Up to 500 ledger rows changed since they were last reported, oldest day first.
  Result<std::vector<DailyRow>> DirtyDaily();

  // Clears the dirty flag of each row that still holds the reported count and bytes; a row
  // changed since it was read stays dirty. Stops at the first failure.
  Result<void> MarkReported(const std::vector<DailyRow>& rows);

 private:
  friend class StoreTesting;  // hands tests the connections (store_testing.h)

  struct StatusAggregate;
  struct StatusCache;

  // Nothing when the days cannot be read.
  std::optional<int64_t> streak(sql::Conn& conn, TimePoint now);
  // The status figures of the items table: the cached ones when no write happened since and, for
  // the deck counts (forCounts), when they were computed for largeBytes and nothing snoozed ended
  // since. largeBytes absent: the bound of the last Counts. Callers first noticeOutsideCommits
  // on the connection.
  Result<StatusAggregate> aggregate(sql::Conn& conn, std::optional<int64_t> largeBytes, int64_t now,
                                    bool forCounts);
  // Drops the cached status figures; called after every write (and its commit).
  void invalidate();
  // Drops them when another connection committed since this one last looked. Each connection
  // sees commits of all the others, so the first look of each one after a commit notices it.
  void noticeOutsideCommits(sql::Conn& conn);

  std::unique_ptr<sql::Pool> pool_;
  std::atomic<uint64_t> generation_{0};
  std::unique_ptr<StatusCache> cache_;
};

// The connection text of a database file: SQLite's URI form with the three pragmas.
std::string ConnectionText(const std::filesystem::path& dbPath);

// Opens (and creates when missing) the database and its schema. Errors begin with "migrate: ".
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dbPath);

}  // namespace brevanto
