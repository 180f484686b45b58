// Pieces shared by the store's source files; not part of the Store's interface.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/records.h"
#include "core/result.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace brevanto::store {

// The select list of every read of whole items; readItem maps its 13 columns.
inline constexpr const char* kItemSelect =
    "SELECT id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, ai, project, "
    "hash "
    "FROM items";

// Reads the current row of a statement that starts with kItemSelect. Damaged JSON in ai or
// project leaves the field absent.
Item readItem(const sql::Stmt& stmt);

// Runs a statement that starts with kItemSelect and reads every row.
Result<std::vector<Item>> readItems(sql::Stmt& stmt);

// Fills item.dups from the number of other items sharing its fingerprint that are not in the Bin;
// left at 0 when the count fails.
void fillDups(sql::Conn& conn, Item& item);

// Errors carrying a fixed text that callers compare by code.
Error notFound();
Error alreadyDecided();

}  // namespace brevanto::store

namespace brevanto {

// The last status figures, valid while no write happened since (generation) and, for the deck
// counts, until the earliest snooze among pending items ends.
struct Store::StatusCache {
  struct Aggregate {
    uint64_t generation = 0;
    int64_t largeBytes = 0;
    int64_t computedAt = 0;  // the "now" the deck counts were computed for
    int64_t validUntil = 0;  // the earliest snooze end after computedAt (INT64_MAX when none)
    std::map<std::string, int64_t> counts[2];  // [includeCode]
    int64_t pending = 0, pendingBytes = 0, newPending = 0;
    int64_t binCount = 0, binBytes = 0;
  };
  struct Ledger {
    uint64_t generation = 0;
    std::string day;
    brevanto::Totals totals;  // the ledger part, today and streak
  };

  std::mutex mu;
  std::optional<Aggregate> aggregate;
  std::optional<Ledger> ledger;
  int64_t lastLargeBytes = 0;
};

}  // namespace brevanto
