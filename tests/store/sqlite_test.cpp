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

}  // namespace
}  // namespace brevanto::sql
