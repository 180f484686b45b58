// Pieces shared by the store's source files; not part of the Store's interface.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/scope_guard.h"
#include "model/records.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace brevanto::store {

// Indexes that walk the pending items in the orders of the queue, so a page stops after its
// rows instead of sorting every pending item. Partial on the status the queue reads; each
// ordering also ends with the row id, which every index holds as its last key. These three
// cover nearly every row, so a synchronisation that writes most of the table drops them and
// builds them afresh in its transaction, which is quicker than changing them row by row.
inline constexpr const char* kPendingOrderIndexes = R"sql(
CREATE INDEX IF NOT EXISTS items_pending_smart ON items(is_new DESC, (root IN ('Desktop','Downloads')) DESC, mtime DESC) WHERE status='pending';
CREATE INDEX IF NOT EXISTS items_pending_mtime ON items(mtime) WHERE status='pending';
CREATE INDEX IF NOT EXISTS items_pending_size ON items(size) WHERE status='pending';
)sql";
inline constexpr const char* kDropPendingOrderIndexes =
    "DROP INDEX IF EXISTS items_pending_smart; DROP INDEX IF EXISTS items_pending_mtime; "
    "DROP INDEX IF EXISTS items_pending_size;";

// The same orders for the few items found after the baseline, and the fingerprints shared
// outside the Bin answered without reading the table.
inline constexpr const char* kOtherIndexes = R"sql(
CREATE INDEX IF NOT EXISTS items_new_mtime ON items(mtime) WHERE status='pending' AND is_new=1;
CREATE INDEX IF NOT EXISTS items_new_size ON items(size) WHERE status='pending' AND is_new=1;
CREATE INDEX IF NOT EXISTS items_hash_status ON items(hash, status) WHERE hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS items_dup_size ON items(size) WHERE kind NOT IN ('project','folder') AND size>=4096;
)sql";

// The select list of every read of whole items; ReadItem maps its 13 columns.
inline constexpr const char* kItemSelect =
    "SELECT id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, ai, project, "
    "hash "
    "FROM items";

// Reads the current row of a statement that starts with kItemSelect. Damaged JSON in ai or
// project leaves the field absent; an unknown kind reads as Other, an unknown status as nothing.
Item ReadItem(const sql::Stmt& stmt);

// Runs a statement that starts with kItemSelect and reads every row.
Result<std::vector<Item>> ReadItems(sql::Stmt& stmt);

// Fills item.dups from the number of other items sharing its fingerprint that are not in the Bin;
// left at 0 when the count fails.
void FillDups(sql::Conn& conn, Item& item);

// Errors carrying a fixed text that callers compare by code.
Error NotFound();
Error AlreadyDecided();

}  // namespace brevanto::store

namespace brevanto {

// The figures of one pass over the items table (see Store::aggregate).
struct Store::StatusAggregate {
  uint64_t generation = 0;  // the store's write generation they were read at
  int64_t largeBytes = 0;
  int64_t computedAt = 0;  // the "now" the deck counts were computed for
  int64_t validUntil = 0;  // the earliest snooze end after computedAt (INT64_MAX when none)
  std::map<std::string, int64_t> counts[2];  // by deck; [0] without code, [1] with it
  int64_t pending = 0, pendingBytes = 0, newPending = 0;
  int64_t binCount = 0, binBytes = 0;
};

// The last status figures. They stay valid while no write happened since (generation) and, for
// the deck counts, until the earliest snooze among pending items ends.
struct Store::StatusCache {
  struct Ledger {
    uint64_t generation = 0;
    std::string day;
    brevanto::Totals totals;  // the ledger figures, today and streak
  };

  std::mutex mu;
  std::optional<StatusAggregate> aggregate;
  std::optional<Ledger> ledger;
  int64_t lastLargeBytes = 0;
};

}  // namespace brevanto
