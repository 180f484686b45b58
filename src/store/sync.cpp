// Scan synchronisation and duplicate candidates.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/path_utf8.h"
#include "store/internal.h"
#include "store/store.h"

namespace brevanto {
namespace {

// The page cache of the synchronising connection while it writes, in KiB (negative: SQLite's
// unit for a size rather than a page count).
constexpr int64_t kWriteCacheSize = -65536;

// A synchronisation that inserts or changes at least half of the rows of a table this large
// rebuilds the pending-order indexes instead of updating them row by row.
constexpr int64_t kRebuildMinRows = 20000;

// The rows HashCandidates pages through and CountHashCandidates counts.
constexpr const char* kHashCandidate =
    "kind NOT IN ('project','folder') AND cloud=0 AND size>=4096\n"
    "\t\tAND (hash IS NULL OR hash_mtime<>mtime)\n"
    "\t\tAND EXISTS (SELECT 1 FROM items o WHERE o.size=items.size AND o.id<>items.id AND "
    "o.kind NOT IN ('project','folder') AND o.size>=4096)\n";

// A stored row as the synchronisation needs it: enough to tell whether a refresh would change
// anything, so an unchanged file costs no write.
struct Stored {
  int64_t id = 0;
  // Nothing for a status this program does not know: such a row is never refreshed or deleted.
  std::optional<Status> status;
  bool cloud = false;
  bool seen = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::optional<Kind> kind;  // nothing for a kind this program does not know, so it is rewritten
  std::string root;
  std::optional<std::string> project;
};

// Whether the path is still there, without following a final link.
bool exists(const std::string& path) {
  return platform::LStat(platform::PathFromUTF8(path)).has_value();
}

std::optional<std::string> projectText(const Found& f) {
  if (!f.project) return std::nullopt;
  return WriteJSON(ToJSON(*f.project));
}

}  // namespace

SyncResult Store::Sync(const std::vector<Found>& found, int64_t now, bool baselineExists) {
  ScopeGuard dropStatus([this] { invalidate(); });
  SyncResult res;
  res.counts.found = static_cast<int64_t>(found.size());
  const auto fail = [&](const Error& e) {
    res.error = e;
    return res;
  };

  auto conn = pool_->Acquire();
  if (!conn) return fail(conn.error());
  // A deferred transaction: the stored rows are read in a snapshot without the write lock, and
  // the lock is taken by the first write. Should another connection commit in between, that
  // write fails as busy and nothing is applied, so a status changed under the scan is never
  // acted on.
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return fail(tx.error());

  std::unordered_map<std::string, Stored> stored;
  {
    auto read = (*conn)->Prepare(
        "SELECT id, path, status, size, mtime, cloud, kind, root, project FROM items");
    if (!read) return fail(read.error());
    for (;;) {
      auto row = read->Step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Stored s;
      s.id = read->Int(0);
      s.status = ParseStatus(read->TextView(2));
      s.size = read->Int(3);
      s.mtime = read->Int(4);
      s.cloud = read->Int(5) == 1;
      s.kind = ParseKind(read->TextView(6));
      s.root = read->Text(7);
      s.project = read->OptText(8);
      stored.insert_or_assign(read->Text(1), std::move(s));
    }
  }

  // Everything that needs no lock is worked out first: which records are inserted (the file is
  // still there), which pending rows change, which rows are gone. The writes follow in the order
  // of the records, then the deletions.
  struct Write {
    size_t index;  // into found
    int64_t id;    // 0: insert
    std::optional<std::string> project;
  };
  std::vector<Write> writes;
  for (size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    const auto it = stored.find(f.path);
    if (it == stored.end()) {
      if (exists(f.path)) writes.push_back({i, 0, projectText(f)});
      continue;
    }
    Stored& s = it->second;
    s.seen = true;
    if (s.status != Status::Pending) continue;
    auto project = projectText(f);
    if (s.size == f.size && s.mtime == f.mtime && s.cloud == f.cloud && s.kind == f.kind &&
        s.root == f.root && s.project == project) {
      continue;
    }
    writes.push_back({i, s.id, std::move(project)});
  }
  struct Removal {
    int64_t id;
    bool pending;
  };
  std::vector<Removal> removals;
  for (const auto& [path, s] : stored) {
    if (!s.seen && (s.status == Status::Pending || s.status == Status::Kept))
      removals.push_back({s.id, s.status == Status::Pending});
  }

  // A large synchronisation touches index pages all over the file; with the default page cache
  // of a few megabytes they would be read again and again. The connection keeps a larger one
  // while it writes. The size changes only the speed, so a failure to read or set it is logged
  // and the synchronisation goes on.
  int64_t cacheSize = 0;
  if (auto q = (*conn)->Prepare("PRAGMA cache_size"); !q) {
    Log("sync: {}", q.error().text);
  } else if (auto row = q->Step(); !row) {
    Log("sync: {}", row.error().text);
  } else if (*row) {
    cacheSize = q->Int(0);
  }
  ScopeGuard restoreCache([&] {
    if (cacheSize == 0) return;
    if (auto r = (*conn)->Exec("PRAGMA cache_size=" + std::to_string(cacheSize)); !r) {
      Log("sync: {}", r.error().text);
    }
  });
  if (auto r = (*conn)->Exec("PRAGMA cache_size=" + std::to_string(kWriteCacheSize)); !r) {
    Log("sync: {}", r.error().text);
  }

  const auto inserts =
      std::count_if(writes.begin(), writes.end(), [](const Write& w) { return w.id == 0; });
  const int64_t rowsAfter =
      static_cast<int64_t>(stored.size()) + inserts - static_cast<int64_t>(removals.size());
  const bool rebuild =
      rowsAfter >= kRebuildMinRows && static_cast<int64_t>(writes.size()) * 2 >= rowsAfter;
  stored.clear();

  const auto lockStart = std::chrono::steady_clock::now();
  if (rebuild) {
    if (auto r = (*conn)->Exec(store::kDropPendingOrderIndexes); !r) return fail(r.error());
  }
  for (const Write& w : writes) {
    const Found& f = found[w.index];
    if (w.id == 0) {
      auto ins = (*conn)->Prepare(
          "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,cloud,project) "
          "VALUES(?,?,?,?,?,?,?,?,?)");
      if (!ins) return fail(ins.error());
      auto r = ins->BindAll(f.path, f.root, ToString(f.kind), f.size, f.mtime, now,
                            int64_t{baselineExists ? 1 : 0}, int64_t{f.cloud ? 1 : 0}, w.project)
                   .Exec();
      if (!r) return fail(r.error());
      ++res.counts.added;
    } else {
      auto upd = (*conn)->Prepare(
          "UPDATE items SET size=?, mtime=?, cloud=?, kind=?, root=?, project=? WHERE id=?");
      if (!upd) return fail(upd.error());
      auto r = upd->BindAll(f.size, f.mtime, int64_t{f.cloud ? 1 : 0}, ToString(f.kind), f.root,
                            w.project, w.id)
                   .Exec();
      if (!r) return fail(r.error());
    }
  }
  for (const Removal& rm : removals) {
    auto del = (*conn)->Prepare("DELETE FROM items WHERE id=?");
    if (!del) return fail(del.error());
    if (auto r = del->Bind(1, rm.id).Exec(); !r) return fail(r.error());
    if (rm.pending) ++res.counts.gone;
  }
  if (rebuild) {
    if (auto r = (*conn)->Exec(store::kPendingOrderIndexes); !r) return fail(r.error());
  }
  if (auto r = tx->Commit(); !r) return fail(r.error());
  if (!writes.empty() || !removals.empty()) {
    res.writeLockHeld = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - lockStart);
  }
  return res;
}

Result<std::vector<Item>> Store::HashCandidates(int limit, int64_t afterID) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  // "Another file of the same size" is asked of the partial size index, row by row, instead of
  // grouping every size of the table for each batch.
  auto stmt = (*conn)->Prepare(
      std::string("SELECT id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, "
                  "ai, project, hash FROM items WHERE id>? AND ") +
      kHashCandidate + "\t\tORDER BY id LIMIT ?");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->BindAll(afterID, limit);
  return store::ReadItems(*stmt);
}

Result<int64_t> Store::CountHashCandidates() {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(std::string("SELECT COUNT(*) FROM items WHERE ") + kHashCandidate);
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  return *row ? stmt->Int(0) : 0;
}

Result<void> Store::SetHash(int64_t id, const std::string& hash, int64_t mtime) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare("UPDATE items SET hash=?, hash_mtime=? WHERE id=?");
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt->BindAll(hash, mtime, id).Exec();
}

Result<void> Store::SetHashes(const std::vector<HashUpdate>& updates) {
  if (updates.empty()) return {};
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto tx = sql::Tx::Begin(**conn, sql::Tx::Mode::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  auto stmt = (*conn)->Prepare("UPDATE items SET hash=?, hash_mtime=? WHERE id=?");
  if (!stmt) return tl::unexpected(stmt.error());
  for (const HashUpdate& u : updates) {
    if (auto r = stmt->BindAll(u.hash, u.mtime, u.id).Exec(); !r) return r;
    stmt->Reset();
  }
  return tx->Commit();
}

Result<std::map<std::string, ProjectInfo>> Store::Projects() {
  std::map<std::string, ProjectInfo> projects;
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(
      "SELECT path, project FROM items WHERE kind='project' AND project IS NOT NULL");
  if (!stmt) return tl::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return projects;
    if (auto p = ProjectInfoFromJSON(stmt->TextView(1))) projects[stmt->Text(0)] = *p;
  }
}

Result<void> Store::Forget(int64_t id) {
  ScopeGuard dropStatus([this] { invalidate(); });
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare("DELETE FROM items WHERE id=? AND status='pending'");
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt->Bind(1, id).Exec();
}

}  // namespace brevanto
