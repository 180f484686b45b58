// A thin RAII layer over SQLite: a pool of connections, prepared statements cached per connection,
// and transactions that roll back unless committed.
//
// A Conn is used by one thread at a time (the pool hands it out); Pool is safe from any thread.
//
// A failure is an Error with code Internal whose text holds what was being done, the start of the
// statement (never its bound values) and SQLite's own message:
//   sql: prepare "SELECT id, pth FROM items": no such column: pth
//   sql: step "INSERT INTO actions(item_id,action,from_…": database or disk is full
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brevanto::sql {

class Conn;

// A prepared statement borrowed from its connection's cache. Destroying it resets the statement
// and clears its bindings, so the cached statement is ready for the next use.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool composed = false)
      : conn_(conn), stmt_(stmt), composed_(composed) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQL.
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, std::string_view value);
  Stmt& Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Stmt& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Stmt& Bind(int index, std::nullopt_t);
  Stmt& Bind(int index, const std::optional<int64_t>& value);
  Stmt& Bind(int index, const std::optional<std::string>& value);

  // Binds the arguments to parameters 1, 2, … in order.
  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when there is one, false when the statement is done.
  Result<bool> Step();
  // Runs the statement to its end.
  Result<void> Exec();

  // Columns are numbered from 0.
  int64_t Int(int column) const;
  std::string Text(int column) const;
  // The text of a column without a copy; valid until the next Step or Reset.
  std::string_view TextView(int column) const;
  bool IsNull(int column) const;
  std::optional<int64_t> OptInt(int column) const;
  std::optional<std::string> OptText(int column) const;

  void Reset();

 private:
  Error error(std::string_view op, int rc) const;

  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool composed_;  // owned until destroyed, then handed back to the connection's composed cache
  Error bindError_;
  bool bindFailed_ = false;
};

// One open database connection with its statement cache.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& uri);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement from the cache, prepared at its first use on this connection. Use for statements
  // whose text is fixed.
  Result<Stmt> Prepare(std::string_view sql);
  // A statement whose text is composed at run time, so that the variants are too many to keep
  // (one per length of a placeholder list, say). The connection keeps the kComposedKept most
  // recently returned ones; a statement in use belongs to its Stmt, so dropping the least recent
  // one never finalizes a statement that is being stepped.
  Result<Stmt> PrepareComposed(std::string_view sql);
  static constexpr size_t kComposedKept = 16;

  // Whether another connection, of this process or of another one, committed a change to the
  // database since the last call on this connection. True at the first call and whenever the
  // database cannot tell; a commit made through this connection itself is not reported.
  bool ChangedElsewhere();
  // Runs one or more statements that return no rows.
  Result<void> Exec(std::string_view sql);

  // The number of statements prepared on this connection and not finalized yet.
  int StatementCount() const;
  int64_t LastInsertID() const;
  int64_t Changes() const;
  sqlite3* Handle() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  // Takes back a composed statement when its Stmt is destroyed.
  void keepComposed(sqlite3_stmt* stmt);

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::list<std::pair<std::string, sqlite3_stmt*>> composed_;  // most recently returned first
  std::optional<int64_t> dataVersion_;
};

class Pool;

// A connection borrowed from the pool, returned when the lease ends.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// At most `limit` open connections to one database; further callers wait for a free one. Every
// new connection runs the pragmas named in the connection text ("_pragma=name(value)").
class Pool {
 public:
  Pool(std::string uri, int limit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Lease> Acquire();
  // Closes the idle connections and refuses new leases. Connections still leased close when
  // they come back.
  void Close();

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> openOne();

  const std::string uri_;
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A transaction on one connection: rolled back when destroyed without Commit.
class Tx {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Tx> Begin(Conn& conn, Mode mode = Mode::Deferred);
  Tx(Tx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  Result<void> Commit();
  void Rollback();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

// The text of a path inside SQLite's URI form: "?", "#" and "%" are percent-encoded so that a
// folder name holding them still names the same file.
std::string URIPath(std::string_view path);

}  // namespace brevanto::sql
