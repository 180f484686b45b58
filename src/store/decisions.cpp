// Decisions, undo and the Bin ledger.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/internal.h"
#include "store/store.h"

namespace brevanto {
namespace {

constexpr const char* kActionSelect =
    "SELECT id,item_id,action,from_path,to_path,kind,size,at,to_dev,to_ino,to_size,to_mtime_ns "
    "FROM actions";

Action readAction(const sql::Stmt& stmt) {
  Action a;
  a.id = stmt.Int(0);
  a.itemId = stmt.Int(1);
  a.action = ParseOutcome(stmt.TextView(2));
  a.fromPath = stmt.Text(3);
  a.toPath = stmt.Text(4);
  a.kind = ParseKind(stmt.TextView(5)).value_or(Kind::Other);
  a.size = stmt.Int(6);
  a.at = stmt.Int(7);
  // Rows recorded before placements were kept have none, and are moved back unchecked.
  if (!stmt.IsNull(8) && !stmt.IsNull(9)) {
    Placement p;
    p.device = static_cast<uint64_t>(stmt.Int(8));
    p.inode = static_cast<uint64_t>(stmt.Int(9));
    if (auto size = stmt.OptInt(10)) p.size = static_cast<uint64_t>(*size);
    p.mtimeNs = stmt.OptInt(11);
    a.placed = p;
  }
  return a;
}

// A text as a statement argument: NULL when empty.
std::optional<std::string> nullStr(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Adds to the ledger row of the local day of `at`, creating it when missing, and marks it for
// the next report.
Result<void> addDaily(sql::Conn& conn, int64_t at, Outcome outcome, Kind kind, int64_t count,
                      int64_t bytes) {
  auto stmt = conn.Prepare(
      "INSERT INTO daily(day,action,kind,count,bytes,dirty) VALUES(?,?,?,?,?,1)\n"
      "\t\tON CONFLICT(day,action,kind) DO UPDATE SET count=count+excluded.count, "
      "bytes=bytes+excluded.bytes, dirty=1");
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt
      ->BindAll(LocalDay(FromUnixSeconds(at)), ToString(outcome), ToString(kind), count, bytes)
      .Exec();
}

Result<void> exec(sql::Conn& conn, const char* sql, const auto&... args) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt->BindAll(args...).Exec();
}

// The one action a query finds, or "not found".
Result<Action> oneAction(sql::Stmt& stmt) {
  auto row = stmt.Step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return tl::unexpected(store::NotFound());
  return readAction(stmt);
}

}  // namespace

// The transactions below write from their first statement, so they take the write lock up front
// (BEGIN IMMEDIATE): a writer that finds the lock held waits for it with the busy time-out rather
// than failing at once, and of two decisions on one item the second sees the first's result.
Result<void> Store::Decide(Outcome outcome, const std::string& toPath, const std::string& dest,
                           int64_t at, const Item& item, const std::optional<Placement>& placed) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto tx = sql::Tx::Begin(**conn, sql::Tx::Mode::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  if (auto r = exec(**conn,
                    "UPDATE items SET status=?, decided_at=?, dest=? WHERE id=? AND "
                    "status='pending'",
                    ToString(StatusAfter(outcome)), at, nullStr(dest), item.id);
      !r) {
    return r;
  }
  if ((*conn)->Changes() != 1) return tl::unexpected(store::AlreadyDecided());
  if (!toPath.empty() && toPath != item.path) {
    if (auto r = exec(**conn, "DELETE FROM items WHERE path=? AND id<>?", toPath, item.id); !r) {
      return r;
    }
    if (auto r = exec(**conn, "UPDATE items SET path=? WHERE id=?", toPath, item.id); !r) {
      return r;
    }
  }
  // SQLite integers are signed; device and inode numbers keep their bits.
  std::optional<int64_t> dev, ino, size, mtime;
  if (placed && !toPath.empty()) {
    dev = static_cast<int64_t>(placed->device);
    ino = static_cast<int64_t>(placed->inode);
    if (placed->size) size = static_cast<int64_t>(*placed->size);
    mtime = placed->mtimeNs;
  }
  if (auto r = exec(**conn,
                    "INSERT INTO actions(item_id,action,from_path,to_path,kind,size,at,to_dev,"
                    "to_ino,to_size,to_mtime_ns) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                    item.id, ToString(outcome), item.path, nullStr(toPath), ToString(item.kind),
                    item.size, at, dev, ino, size, mtime);
      !r) {
    return r;
  }
  if (auto r = addDaily(**conn, at, outcome, item.kind, 1, item.size); !r) return r;
  return tx->Commit();
}

Result<Action> Store::LastAction() {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt =
      (*conn)->Prepare(std::string(kActionSelect) + " WHERE undone=0 ORDER BY id DESC LIMIT 1");
  if (!stmt) return tl::unexpected(stmt.error());
  return oneAction(*stmt);
}

Result<void> Store::Undo(const Action& action) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto tx = sql::Tx::Begin(**conn, sql::Tx::Mode::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  if (auto r = exec(**conn, "UPDATE actions SET undone=1 WHERE id=?", action.id); !r) return r;
  // A row that took over the old path meanwhile (a scan found a new file there) gives way.
  if (auto r =
          exec(**conn, "DELETE FROM items WHERE path=? AND id<>?", action.fromPath, action.itemId);
      !r) {
    return r;
  }
  if (auto r = exec(**conn,
                    "UPDATE items SET status='pending', decided_at=NULL, dest=NULL, path=? "
                    "WHERE id=?",
                    action.fromPath, action.itemId);
      !r) {
    return r;
  }
  // The counters of the day the decision was made go down, not today's.
  if (action.action) {
    if (auto r = addDaily(**conn, action.at, *action.action, action.kind, -1, -action.size); !r) {
      return r;
    }
  }
  return tx->Commit();
}

Result<std::vector<Action>> Store::BinEntries(int limit) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(
      "SELECT a.id,a.item_id,a.action,a.from_path,a.to_path,a.kind,a.size,a.at,a.to_dev,a.to_ino,"
      "a.to_size,a.to_mtime_ns FROM actions a\n"
      "\t\tJOIN items i ON i.id=a.item_id AND i.status='binned'\n"
      "\t\tWHERE a.undone=0 AND a.action='binned' AND a.id=(SELECT MAX(id) FROM actions WHERE "
      "item_id=a.item_id AND undone=0)\n"
      "\t\tORDER BY a.id DESC LIMIT ?");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, limit);
  std::vector<Action> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return out;
    out.push_back(readAction(*stmt));
  }
}

Result<Action> Store::ActionByID(int64_t id) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(std::string(kActionSelect) + " WHERE id=? AND undone=0");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, id);
  return oneAction(*stmt);
}

Result<Action> Store::LatestActionTo(const std::string& toPath) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(std::string(kActionSelect) +
                               " WHERE to_path=? AND undone=0 ORDER BY id DESC LIMIT 1");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, toPath);
  return oneAction(*stmt);
}

Result<int64_t> Store::LatestActionID(int64_t itemId) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt =
      (*conn)->Prepare("SELECT COALESCE(MAX(id),0) FROM actions WHERE item_id=? AND undone=0");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, itemId);
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  return *row ? stmt->Int(0) : 0;
}

Result<void> Store::ForgetBinned(const std::vector<int64_t>& itemIds) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto tx = sql::Tx::Begin(**conn, sql::Tx::Mode::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  for (int64_t id : itemIds) {
    if (auto r = exec(**conn, "DELETE FROM items WHERE id=? AND status='binned'", id); !r) {
      return r;
    }
    // An item restored (and perhaps decided again) since the Bin was listed keeps its row and
    // therefore its undo history too.
    if ((*conn)->Changes() != 1) continue;
    if (auto r = exec(**conn, "UPDATE actions SET undone=1 WHERE item_id=?", id); !r) return r;
  }
  return tx->Commit();
}

Result<void> Store::Snooze(int64_t id, int64_t until) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  return exec(**conn, "UPDATE items SET snooze_until=? WHERE id=? AND status='pending'", until, id);
}

Result<void> Store::SetAI(int64_t id, const Suggestion& suggestion) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  return exec(**conn, "UPDATE items SET ai=? WHERE id=?", WriteJSON(ToJSON(suggestion)), id);
}

Result<BinSummary> Store::BinTotals() {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  noticeOutsideCommits(**conn);
  {
    std::lock_guard lock(cache_->mu);
    if (const auto& a = cache_->aggregate;
        a && a->generation == generation_.load(std::memory_order_acquire)) {
      return BinSummary{a->binCount, a->binBytes};
    }
  }
  auto stmt =
      (*conn)->Prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM items WHERE status='binned'");
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return BinSummary{};
  return BinSummary{stmt->Int(0), stmt->Int(1)};
}

}  // namespace brevanto
