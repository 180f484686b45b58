#include "store/store.h"

#include <fstream>
#include <system_error>

#include "store/internal.h"

namespace brevanto {
namespace {

constexpr int kMaxConnections = 4;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  root TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  is_new INTEGER NOT NULL DEFAULT 0,
  cloud INTEGER NOT NULL DEFAULT 0,
  hash TEXT,
  hash_mtime INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  decided_at INTEGER,
  dest TEXT,
  snooze_until INTEGER NOT NULL DEFAULT 0,
  ai TEXT,
  project TEXT
);
CREATE INDEX IF NOT EXISTS items_status ON items(status, kind);
CREATE INDEX IF NOT EXISTS items_hash ON items(hash) WHERE hash IS NOT NULL;
CREATE TABLE IF NOT EXISTS actions(
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL,
  action TEXT NOT NULL,
  from_path TEXT NOT NULL,
  to_path TEXT,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  at INTEGER NOT NULL,
  undone INTEGER NOT NULL DEFAULT 0,
  to_dev INTEGER,
  to_ino INTEGER,
  to_size INTEGER,
  to_mtime_ns INTEGER
);
CREATE TABLE IF NOT EXISTS daily(
  day TEXT NOT NULL,
  action TEXT NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY(day, action, kind)
);
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
)sql";

// The database holds the names and places of the person's files, so it is owner-only like the
// rest of the data folder. SQLite gives its "-wal" and "-shm" files the mode of the database
// file, so making the (empty) file first and owner-only covers all three; files an older version
// made are tightened too. A failure here is left to the open, which reports what is wrong.
void makePrivate(const std::filesystem::path& dbPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dbPath, ec) && !ec) std::ofstream(dbPath, std::ios::app);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = dbPath;
    file += suffix;
    fs::permissions(file, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                    ec);
  }
}

// Columns added to a table after its first release, in the order they were added. A database made
// before one of them gets it with NULL in every old row, which reads as "not recorded".
struct AddedColumn {
  const char* table;
  const char* name;
  const char* type;
};
constexpr AddedColumn kAddedColumns[] = {
    {"actions", "to_dev", "INTEGER"},
    {"actions", "to_ino", "INTEGER"},
    {"actions", "to_size", "INTEGER"},
    {"actions", "to_mtime_ns", "INTEGER"},
};

Result<void> addMissingColumns(sql::Conn& conn) {
  for (const AddedColumn& c : kAddedColumns) {
    auto stmt = conn.Prepare(std::string("SELECT COUNT(*) FROM pragma_table_info('") + c.table +
                             "') WHERE name=?");
    if (!stmt) return tl::unexpected(stmt.error());
    stmt->Bind(1, c.name);
    auto row = stmt->Step();
    if (!row) return tl::unexpected(row.error());
    if (*row && stmt->Int(0) > 0) continue;
    if (auto r = conn.Exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " +
                           c.type);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

std::string ConnectionText(const std::filesystem::path& dbPath) {
  return "file:" + sql::URIPath(dbPath.string()) +
         "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=synchronous(NORMAL)";
}

Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dbPath) {
  makePrivate(dbPath);
  auto pool = std::make_unique<sql::Pool>(ConnectionText(dbPath), kMaxConnections);
  auto migrate = [&]() -> Result<void> {
    auto conn = pool->Acquire();
    if (!conn) return tl::unexpected(conn.error());
    if (auto r = (*conn)->Exec(kSchema); !r) return r;
    if (auto r = addMissingColumns(**conn); !r) return r;
    if (auto r = (*conn)->Exec(store::kPendingOrderIndexes); !r) return r;
    return (*conn)->Exec(store::kOtherIndexes);
  }();
  if (!migrate) {
    pool->Close();
    return FailWrapped("migrate", Wrap(dbPath.string(), migrate.error()));
  }
  return std::make_unique<Store>(std::move(pool));
}

Store::Store(std::unique_ptr<sql::Pool> pool)
    : pool_(std::move(pool)), cache_(std::make_unique<StatusCache>()) {}

// Defined here because the header only forward-declares StatusCache, and unique_ptr needs the
// complete type to delete it.
Store::~Store() = default;

void Store::invalidate() { generation_.fetch_add(1, std::memory_order_acq_rel); }

void Store::noticeOutsideCommits(sql::Conn& conn) {
  if (conn.ChangedElsewhere()) invalidate();
}

Result<std::string> Store::Meta(const std::string& key) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare("SELECT v FROM meta WHERE k=?");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->Bind(1, key);
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::string();
  return stmt->Text(0);
}

Result<void> Store::SetMeta(const std::string& key, const std::string& value) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(
      "INSERT INTO meta(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
  if (!stmt) return tl::unexpected(stmt.error());
  // A failed bind is not lost in the chain; Exec returns it from its first Step.
  return stmt->BindAll(key, value).Exec();
}

Result<void> Store::Close() {
  pool_->Close();
  return {};
}

}  // namespace brevanto
