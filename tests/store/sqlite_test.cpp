#include "store/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brevanto::sql {
namespace {

class SQLiteErrorTest : public ::testing::Test {
 protected:
  SQLiteErrorTest() {
    auto conn = Conn::Open("file:" + URIPath((tmp_ / "t.db").string()));
    if (!conn) throw std::runtime_error(conn.error().text);
    conn_ = std::move(*conn);
    if (auto r = conn_->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, path TEXT)"); !r) {
      throw std::runtime_error(r.error().text);
    }
  }

  testkit::TempDir tmp_;
  std::unique_ptr<Conn> conn_;
};

// Each failure names what was done and the start of the statement, white space collapsed, next to
// SQLite's message; bound values (file paths) stay out of it.
TEST_F(SQLiteErrorTest, TextsNameTheStatementAndKeepSQLitesMessage) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t(id, path) VALUES(1, '/a')"));
  auto insert = [&](int params) -> Result<void> {
    auto stmt = conn_->Prepare("INSERT INTO t(id, path) VALUES(?, ?)");
    if (!stmt) return tl::unexpected(stmt.error());
    stmt->Bind(1, 1).Bind(2, "/home/ann/private.txt");
    if (params > 2) stmt->Bind(3, 7);
    return stmt->Exec();
  };
  auto prepare = [&](const char* sql) -> Result<void> {
    auto stmt = conn_->Prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    return {};
  };
  struct Case {
    const char* name;
    Result<void> got;
    std::string want;
  } cases[] = {
      {"prepare", prepare("SELECT id, pth FROM t"),
       R"x(sql: prepare "SELECT id, pth FROM t": no such column: pth)x"},
      {"step", insert(2),
       R"x(sql: step "INSERT INTO t(id, path) VALUES(?, ?)": UNIQUE constraint failed: t.id)x"},
      {"bind", insert(3),
       R"x(sql: bind "INSERT INTO t(id, path) VALUES(?, ?)": column index out of range)x"},
      {"long statement over several lines",
       prepare("SELECT id,\n       path\n  FROM t\n WHERE path = 'x' AND nosuch = 1"),
       "sql: prepare \"SELECT id, path FROM t WHERE path = 'x'\u2026\": no such column: nosuch"},
      {"exec, second statement fails to prepare",
       conn_->Exec("CREATE TABLE u(x);\n  SELECT nope FROM u"),
       R"x(sql: prepare "SELECT nope FROM u": no such column: nope)x"},
      {"exec, statement fails to run", conn_->Exec("INSERT INTO t(id) VALUES(1)"),
       R"x(sql: exec "INSERT INTO t(id) VALUES(1)": UNIQUE constraint failed: t.id)x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().code, Errc::Internal);
    EXPECT_EQ(c.got.error().text, c.want);
  }
}

// Statements composed at run time come in unbounded variants; the connection keeps only the
// most recent few, and never finalizes one that a caller is still stepping.
TEST_F(SQLiteErrorTest, ComposedStatementsAreKeptUpToABoundAndNeverDroppedWhileInUse) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t(id, path) VALUES(1, '/a'), (2, '/b'), (3, '/c')"));
  const auto inList = [](int n) {
    std::string q = "SELECT COUNT(*) FROM t WHERE id IN (";
    for (int i = 0; i < n; ++i) q += i ? ",?" : "?";
    return q + ")";
  };
  const int before = conn_->StatementCount();
  ASSERT_TRUE(conn_->PrepareComposed(inList(1)));  // prepared, used and kept
  auto held = conn_->PrepareComposed(inList(1));   // taken from the kept ones
  ASSERT_TRUE(held);
  held->Bind(1, 2);
  for (int n = 2; n <= 200; ++n) {
    auto stmt = conn_->PrepareComposed(inList(n));
    ASSERT_TRUE(stmt) << stmt.error().text;
    for (int i = 1; i <= n; ++i) stmt->Bind(i, i);
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->Int(0), std::min(n, 3));
  }
  EXPECT_LE(conn_->StatementCount() - before, 17);  // the sixteen kept and the one held
  ASSERT_TRUE(*held->Step());
  EXPECT_EQ(held->Int(0), 1);

  // Two uses of one text at once get a statement each.
  auto a = conn_->PrepareComposed(inList(2));
  auto b = conn_->PrepareComposed(inList(2));
  ASSERT_TRUE(a && b);
  a->Bind(1, 1).Bind(2, 9);
  b->Bind(1, 1).Bind(2, 2);
  ASSERT_TRUE(*a->Step() && *b->Step());
  EXPECT_EQ(a->Int(0), 1);
  EXPECT_EQ(b->Int(0), 2);
}

}  // namespace
}  // namespace brevanto::sql
