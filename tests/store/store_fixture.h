// A fresh store in a temporary folder, with helpers that put rows in place directly.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>

#include "platform/files.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/print_kinds.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    auto s = OpenStore(tmp / "state.db");
    if (!s) throw std::runtime_error(s.error().text);
    store = std::move(*s);
  }

  // Runs SQL on the database directly (and drops any cached figures).
  void exec(const std::string& sql) {
    auto conn = StoreTesting::Pool(*store).Acquire();
    auto r = (*conn)->Exec(sql);
    ASSERT_TRUE(r) << r.error().text << "\n" << sql;
  }

  // A connection of its own to the same database, as another process would hold: what it
  // commits is no write through the store, and what it reads drops no cached figure.
  std::unique_ptr<sql::Conn> outside() {
    auto conn = sql::Conn::Open(ConnectionText(tmp / "state.db"));
    if (!conn) throw std::runtime_error(conn.error().text);
    return std::move(*conn);
  }

  // The first column of the first row of a query, as an integer.
  int64_t queryInt(const std::string& sql) {
    auto conn = StoreTesting::Pool(*store).Acquire();
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? stmt->Int(0) : -1;
  }

  std::string queryText(const std::string& sql) {
    auto conn = StoreTesting::Pool(*store).Acquire();
    auto stmt = (*conn)->Prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return "?";
    auto row = stmt->Step();
    if (!row || !*row) return "<none>";
    return stmt->IsNull(0) ? "NULL" : stmt->Text(0);
  }

  // Inserts an item row and returns its id. more sets further columns as SQL text, separated by
  // semicolons: "status='kept';hash='h1'".
  int64_t addItem(const std::string& path, const std::string& kind = "other", int64_t size = 100,
                  int64_t mtime = 1000, const std::string& more = "") {
    exec("INSERT INTO items(path,root,kind,size,mtime,first_seen" +
         std::string(more.empty() ? "" : ",") + columnsOf(more) + ") VALUES('" + path +
         "','Documents','" + kind + "'," + std::to_string(size) + "," + std::to_string(mtime) +
         ",1" + std::string(more.empty() ? "" : ",") + valuesOf(more) + ")");
    return queryInt("SELECT id FROM items WHERE path='" + path + "'");
  }

  TempDir tmp;
  std::unique_ptr<Store> store;

 private:
  // "status='kept', hash='h'" → columns and values.
  static std::string columnsOf(const std::string& more) { return split(more, true); }
  static std::string valuesOf(const std::string& more) { return split(more, false); }
  static std::string split(const std::string& more, bool columns) {
    std::string out;
    size_t start = 0;
    while (start < more.size()) {
      size_t end = more.find(";", start);
      if (end == std::string::npos) end = more.size();
      const std::string part = more.substr(start, end - start);
      const size_t eq = part.find('=');
      if (!out.empty()) out += ",";
      out += columns ? part.substr(0, eq) : part.substr(eq + 1);
      start = end + 1;
    }
    return out;
  }
};

// Unix seconds of a local time in the current TZ.
inline int64_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0) {
  // Read back through the system's own zone rules rather than the C library's mktime, which on
  // Windows knows no zone by its Area/City name. The second step settles a moment near a change
  // of the clocks.
  const std::chrono::sys_days date{std::chrono::year_month_day{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day))}};
  const int64_t wall = date.time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60;
  const int64_t guess = wall - platform::LocalUTCOffset(wall);
  return wall - platform::LocalUTCOffset(guess);
}

}  // namespace brevanto::testkit
