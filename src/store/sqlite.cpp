/*
 * Carries SQL from callers to SQLite and turns result codes into Error values. Pool::Acquire lends
 * a Conn inside a Lease; Conn::Prepare or PrepareComposed lends a Stmt, which is bound, stepped
 * and read, and whose destructor makes the statement reusable. These loans must end in reverse
 * order, Stmt before Lease before Pool, because each one reaches back into its lender when
 * destroyed. Only Pool locks; a Conn and its statement caches rely on being held by one thread at
 * a time. Tx wraps BEGIN, COMMIT and ROLLBACK around work on one Conn.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"

namespace brevanto::sql {
namespace {

// The start of a statement, for error texts: at most 40 characters, each run of white space made
// one space, "…" when cut. A statement is known by its first words; its bound values (file paths
// among them) are never part of it.
std::string excerpt(std::string_view sql) {
  constexpr size_t kMaxChars = 40;
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // White space is only remembered here and written before the next character, so leading and
      // trailing runs leave nothing behind.
      space = !out.empty();
      ++i;
      continue;
    }
    // A pending space counts too: after 39 characters and a space, the next character would be the
    // 41st, so the text is cut at 39. Exactly 40 characters followed only by white space get no
    // ellipsis.
    if (chars + (space ? 1 : 0) >= kMaxChars) return out + "\u2026";
    if (space) {
      out += ' ';
      ++chars;
      space = false;
    }
    char32_t rune = 0;
    // At least one byte is consumed, so the loop advances even if the decoder reports a length of
    // 0.
    const size_t n = std::max<size_t>(DecodeUTF8(sql.substr(i), rune), 1);
    out.append(sql.substr(i, n));
    ++chars;
    i += n;
  }
  return out;
}

// SQLite's message for the failure `rc` of `op` on a statement, with the statement's start:
// sql: prepare "SELECT id, pth FROM items": no such column: pth
Error sqlError(sqlite3* db, int rc, std::string_view op, std::string_view sql) {
  // The connection's message belongs to its last failed call; a code that does not match it
  // gets SQLite's generic text for that code.
  const char* msg = db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)
                        ? sqlite3_errmsg(db)
                        : sqlite3_errstr(rc);
  std::string text = "sql: ";
  text += op;
  text += " \"";
  text += excerpt(sql);
  text += "\": ";
  text += msg;
  return Error{Errc::Internal, std::move(text)};
}

}  // namespace

// --- Stmt
// -----------------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_),
      stmt_(other.stmt_),
      composed_(other.composed_),
      bindError_(std::move(other.bindError_)),
      bindFailed_(other.bindFailed_) {
  // The moved-from object must let go, or its destructor would reset the statement in use and hand
  // a composed one back twice.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  // Resetting comes before the hand-back, which may finalize the statement or keep it for another
  // caller.
  Reset();
  if (composed_ && stmt_ != nullptr) conn_->keepComposed(stmt_);
}

void Stmt::Reset() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    // sqlite3_reset leaves bound values in place; without this call they would carry over into the
    // next use of the cached statement.
    sqlite3_clear_bindings(stmt_);
  }
  bindFailed_ = false;
}

Error Stmt::error(std::string_view op, int rc) const {
  return sqlError(sqlite3_db_handle(stmt_), rc, op, sqlite3_sql(stmt_));
}

Stmt& Stmt::Bind(int index, int64_t value) {
  // Only the first failure is kept, so a chain of binds can run on and Step still reports the one
  // that went wrong first.
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK && !bindFailed_) {
    bindFailed_ = true;
    bindError_ = error("bind", rc);
  }
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before Step.
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindFailed_) {
    bindFailed_ = true;
    bindError_ = error("bind", rc);
  }
  return *this;
}

Stmt& Stmt::Bind(int index, std::nullopt_t) {
  if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK && !bindFailed_) {
    bindFailed_ = true;
    bindError_ = error("bind", rc);
  }
  return *this;
}

Stmt& Stmt::Bind(int index, const std::optional<int64_t>& value) {
  return value ? Bind(index, *value) : Bind(index, std::nullopt);
}

Stmt& Stmt::Bind(int index, const std::optional<std::string>& value) {
  return value ? Bind(index, std::string_view(*value)) : Bind(index, std::nullopt);
}

Result<bool> Stmt::Step() {
  // A statement with a failed bind is never run, since the parameter would otherwise count as NULL
  // or keep an earlier value.
  if (bindFailed_) return tl::unexpected(bindError_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(error("step", rc));
}

Result<void> Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) const {
  // The text is fetched before its length because the fetch may convert the value to UTF-8, and
  // the byte count must be that of the converted text. A NULL column gives an empty string;
  // OptText tells the two apart.
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string_view Stmt::TextView(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<int64_t> Stmt::OptInt(int column) const {
  // The type is checked before the value is read, as SQLite leaves the column type undefined after
  // a conversion.
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::optional<std::string> Stmt::OptText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

// --- Conn
// -----------------------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI is needed for the "file:" form. NOMUTEX drops SQLite's own lock on the
  // connection, which holds only while one thread at a time uses it.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = "sql: open: ";
    text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still yield a handle that has to be closed; its message is copied first,
    // and closing null does nothing.
    sqlite3_close_v2(db);
    return Fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  // Finalized before the close, since sqlite3_close_v2 keeps a connection alive while it has
  // unfinalized statements.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  for (auto& [sql, stmt] : composed_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  const std::string key(sql);
  // Two Stmts with the same text on one connection share one sqlite3_stmt, so finish the first
  // before preparing that text again; destroying either resets both.
  if (auto it = cache_.find(key); it != cache_.end()) return Stmt(this, it->second);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlError(db_, rc, "prepare", key);
    sqlite3_finalize(stmt);
    return tl::unexpected(std::move(e));
  }
  cache_.emplace(key, stmt);
  return Stmt(this, stmt);
}

Result<Stmt> Conn::PrepareComposed(std::string_view sql) {
  for (auto it = composed_.begin(); it != composed_.end(); ++it) {
    if (it->first != sql) continue;
    sqlite3_stmt* stmt = it->second;
    // Taken off the list while in use, so a second request for the same text prepares its own
    // statement and eviction cannot touch this one.
    composed_.erase(it);
    return Stmt(this, stmt, true);
  }
  const std::string text(sql);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlError(db_, rc, "prepare", text);
    sqlite3_finalize(stmt);
    return tl::unexpected(std::move(e));
  }
  return Stmt(this, stmt, true);
}

void Conn::keepComposed(sqlite3_stmt* stmt) {
  std::string text = sqlite3_sql(stmt);
  // Two uses of one text at the same time prepared two statements; one copy is enough.
  for (const auto& kept : composed_) {
    if (kept.first == text) {
      sqlite3_finalize(stmt);
      return;
    }
  }
  composed_.emplace_front(std::move(text), stmt);
  // The 17th entry pushes out the one at the back, which was returned longest ago.
  if (composed_.size() > kComposedKept) {
    sqlite3_finalize(composed_.back().second);
    composed_.pop_back();
  }
}

bool Conn::ChangedElsewhere() {
  std::optional<int64_t> version;
  if (auto stmt = Prepare("PRAGMA data_version")) {
    if (auto row = stmt->Step(); row && *row) version = stmt->Int(0);
  }
  // A failed read counts as a change and is stored as no version, so the following call reports a
  // change too. With reads of 3, 3 and 4, the answers are true, false and true.
  const bool changed = !version || !dataVersion_ || *version != *dataVersion_;
  dataVersion_ = version;
  return changed;
}

// Asks SQLite rather than the two caches, so composed statements currently held by a Stmt are
// counted as well.
int Conn::StatementCount() const {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db_, s)) {
    ++n;
  }
  return n;
}

Result<void> Conn::Exec(std::string_view sql) {
  // One statement at a time, so that an error names the statement that failed rather than the
  // first of the text.
  const std::string text(sql);
  const char* rest = text.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      Error e = sqlError(db_, rc, "prepare", rest);
      sqlite3_finalize(stmt);
      return tl::unexpected(std::move(e));
    }
    if (stmt == nullptr) break;  // only white space or comments were left
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      // The error is built before finalizing, which frees the SQL text it quotes. Statements that
      // ran earlier in the text keep their effect unless the caller opened a transaction.
      Error e = sqlError(db_, rc, "exec", sqlite3_sql(stmt));
      sqlite3_finalize(stmt);
      return tl::unexpected(std::move(e));
    }
    sqlite3_finalize(stmt);
    rest = tail;
  }
  return {};
}

int64_t Conn::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

// --- Pool
// -----------------------------------------------------------------------------------------

Lease::~Lease() {
  // A moved-from lease holds no connection and gives nothing back.
  if (conn_) pool_->giveBack(std::move(conn_));
}

Pool::Pool(std::string uri, int limit) : uri_(std::move(uri)), limit_(limit) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Conn>> Pool::openOne() {
  auto conn = Conn::Open(uri_);
  if (!conn) return conn;
  // The connection text carries its pragmas as "_pragma=name(value)" query parameters, which
  // SQLite itself ignores; they are run here on every new connection.
  size_t pos = 0;
  const std::string_view uri = uri_;
  while ((pos = uri.find("_pragma=", pos)) != std::string_view::npos) {
    pos += 8;
    const size_t end = uri.find('&', pos);
    const std::string_view pragma =
        uri.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (auto r = (*conn)->Exec("PRAGMA " + std::string(pragma)); !r)
      return tl::unexpected(r.error());
  }
  return conn;
}

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail("sql: database is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < limit_) {
      // The slot is claimed before unlocking, so other threads cannot exceed the limit while this
      // one opens its connection without blocking them.
      ++open_;
      lock.unlock();
      auto conn = openOne();
      if (!conn) {
        lock.lock();
        // Gives the slot back and wakes one waiter, which may now try to open a connection itself.
        --open_;
        cv_.notify_one();
        return tl::unexpected(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    // There is no time limit here, and each wake-up rechecks everything from the top, because
    // another thread may have taken the connection first.
    cv_.wait(lock);
  }
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  // Declared outside the locked block so that a connection is closed after the mutex is released.
  // open_ drops only in that case; an idle connection still counts as open.
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      closing = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Only idle connections leave the count here; leased ones are subtracted in giveBack.
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  cv_.notify_all();
}

// --- Tx
// -------------------------------------------------------------------------------------------

Result<Tx> Tx::Begin(Conn& conn, Mode mode) {
  // Immediate takes the write lock now, while a plain BEGIN waits until the first write to ask for
  // it.
  auto r = conn.Exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return tl::unexpected(r.error());
  return Tx(&conn);
}

Tx::~Tx() { Rollback(); }

Result<void> Tx::Commit() {
  if (conn_ == nullptr) return Fail("sql: transaction already finished");
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    // A COMMIT refused as busy leaves the transaction open, so it is rolled back here and cannot
    // be retried; the caller gets the COMMIT error.
    Rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Tx::Rollback() {
  if (conn_ == nullptr) return;
  // Some failures (a full disk, an interrupted statement) end the transaction inside SQLite;
  // there is nothing left to roll back then.
  if (sqlite3_get_autocommit(conn_->Handle()) == 0) {
    if (auto r = conn_->Exec("ROLLBACK"); !r) Log("{}", r.error().text);
  }
  // Marks the transaction finished even if ROLLBACK failed, so the destructor does nothing more
  // and a later Commit is refused.
  conn_ = nullptr;
}

std::string URIPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      // Without this, a folder named "a%20b" would be decoded to "a b"; it is written "a%2520b"
      // instead.
      case '%':
        out += "%25";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace brevanto::sql
