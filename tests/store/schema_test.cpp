#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

std::set<std::string> schemaObjects(Store& store) {
  std::set<std::string> names;
  auto conn = StoreTesting::Pool(store).Acquire();
  auto stmt = (*conn)->Prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (*stmt->Step()) names.insert(stmt->Text(0));
  return names;
}

TEST(OpenStore, CreatesEveryTableAndIndexAndReopensUnchanged) {
  testkit::TempDir tmp;
  // The sets are compared for equality, so an extra table or index fails the test just as a
  // lacking one does: a schema change has to be entered here.
  const std::set<std::string> want = {"table items",
                                      "index items_status",
                                      "index items_hash",
                                      "table actions",
                                      "table daily",
                                      "table meta",
                                      "index items_pending_smart",
                                      "index items_pending_mtime",
                                      "index items_pending_size",
                                      "index items_new_mtime",
                                      "index items_new_size",
                                      "index items_hash_status",
                                      "index items_dup_size"};
  {
    // The inner block destroys the first store before the file is opened again, so the second open
    // finds a finished schema and the stored "100" must come from the file.
    auto store = OpenStore(tmp / "state.db");
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_EQ(schemaObjects(**store), want);
    ASSERT_TRUE((*store)->SetMeta("baseline_at", "100"));
  }
  auto store = OpenStore(tmp / "state.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(schemaObjects(**store), want);
  EXPECT_EQ((*store)->Meta("baseline_at"), "100");
}

TEST(OpenStore, ADatabaseFromBeforePlacementsKeepsItsActionsAndGainsTheColumns) {
  testkit::TempDir tmp;
  const fs::path db = tmp / "state.db";
  {
    // The actions table as the first release made it, with one binning in it.
    auto conn = sql::Conn::Open(ConnectionText(db));
    ASSERT_TRUE(conn) << conn.error().text;
    ASSERT_TRUE((*conn)->Exec(
        "CREATE TABLE actions(id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, action TEXT NOT "
        "NULL, from_path TEXT NOT NULL, to_path TEXT, kind TEXT NOT NULL, size INTEGER NOT NULL, "
        "at INTEGER NOT NULL, undone INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO actions(item_id,action,from_path,to_path,kind,size,at) "
        "VALUES(7,'binned','/h/Downloads/a.zip','/h/Brevanto Bin/a.zip','archive',4,100);"));
  }
  for (int open = 0; open < 2; ++open) {  // a second open finds the columns there
    SCOPED_TRACE(open);
    auto store = OpenStore(db);
    ASSERT_TRUE(store) << store.error().text;
    auto old = (*store)->LastAction();
    ASSERT_TRUE(old) << old.error().text;
    EXPECT_EQ(old->toPath, "/h/Brevanto Bin/a.zip");
    EXPECT_FALSE(old->placed) << "an old row has no placement and is moved back unchecked";
  }

  // A new decision keeps what its move placed, device and inode numbers with all their bits.
  auto store = OpenStore(db);
  ASSERT_TRUE(store);
  const fs::path b = tmp.AddFile("Downloads/b.zip", "bbbbbb");
  ASSERT_TRUE((*store)->Sync({Found{b.string(), "Downloads", Kind::Archive, 6, 1}}, 200, false));
  auto item = (*store)->PendingAt(b.string());
  ASSERT_TRUE(item);
  const Placement placed{UINT64_MAX - 1, 1ull << 63, 6, -5};
  ASSERT_TRUE((*store)->Decide(Outcome::Binned, "/h/Brevanto Bin/b.zip", "", 300, *item, placed));
  auto last = (*store)->LastAction();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->placed, placed);
}

TEST(OpenStore, UsesTheWriteAheadLogAndTheBusyTimeout) {
  testkit::TempDir tmp;
  auto store = OpenStore(tmp / "state.db");
  ASSERT_TRUE(store);
  auto conn = StoreTesting::Pool(**store).Acquire();
  auto mode = (*conn)->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
  auto busy = (*conn)->Prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(*busy->Step());
  EXPECT_EQ(busy->Int(0), 5000);
  auto sync = (*conn)->Prepare("PRAGMA synchronous");
  ASSERT_TRUE(*sync->Step());
  EXPECT_EQ(sync->Int(0), 1);  // NORMAL
}

TEST(OpenStore, AFileThatIsNotADatabaseFailsAsMigrateAndIsLeftAlone) {
  testkit::TempDir tmp;
  // A SQLite file starts with a fixed header text, which 4096 times "x" lacks.
  const std::string junk(4096, 'x');
  tmp.AddFile("state.db", junk);
  auto store = OpenStore(tmp / "state.db");
  ASSERT_FALSE(store);
  // rfind from position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(store.error().text.rfind("migrate: ", 0), 0u) << store.error().text;
  EXPECT_NE(store.error().text.find("state.db"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(tmp / "state.db"), junk);
}

// The readers whose answers only feed a display still report a failure: the caller decides what
// to show, and a scan must not take an unreadable baseline for none.
TEST(Store, ReadersReportAFailingDatabaseRatherThanDefaults) {
  testkit::TempDir tmp;
  auto store = std::move(*OpenStore(tmp / "state.db"));
  ASSERT_TRUE(store->SetMeta("baseline_at", "100"));
  ASSERT_TRUE(store->Close());
  const std::string closed = "sql: database is closed";
  auto meta = store->Meta("baseline_at");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().text, closed);
  auto latest = store->LatestActionID(1);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text, closed);
  auto bin = store->BinTotals();
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().text, closed);
  auto projects = store->Projects();
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().text, closed);
}

TEST(Store, MetaIsEmptyUntilSetAndKeepsOneRowPerKey) {
  testkit::TempDir tmp;
  auto store = std::move(*OpenStore(tmp / "state.db"));
  EXPECT_EQ(store->Meta("last_scan"), "");
  ASSERT_TRUE(store->SetMeta("last_scan", "1"));
  ASSERT_TRUE(store->SetMeta("last_scan", "2"));
  EXPECT_EQ(store->Meta("last_scan"), "2");
  auto conn = StoreTesting::Pool(*store).Acquire();
  auto count = (*conn)->Prepare("SELECT count(*) FROM meta");
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(count->Int(0), 1);
}

TEST(Store, ColumnDefaultsApplyToMinimalRows) {
  testkit::TempDir tmp;
  auto store = std::move(*OpenStore(tmp / "state.db"));
  auto conn = StoreTesting::Pool(*store).Acquire();
  ASSERT_TRUE(
      (*conn)->Exec("INSERT INTO items(path,root,kind,size,mtime,first_seen) "
                    "VALUES('/a','Downloads','other',1,2,3);"
                    "INSERT INTO daily(day,action,kind) VALUES('2025-03-09','kept','photo');"
                    "INSERT INTO actions(item_id,action,from_path,kind,size,at) "
                    "VALUES(1,'kept','/a','other',1,2);"));
  auto item = (*conn)->Prepare("SELECT status, is_new, cloud, snooze_until, hash FROM items");
  ASSERT_TRUE(*item->Step());
  EXPECT_EQ(item->Text(0), "pending");
  EXPECT_EQ(item->Int(1), 0);
  EXPECT_EQ(item->Int(2), 0);
  EXPECT_EQ(item->Int(3), 0);
  EXPECT_TRUE(item->IsNull(4));
  auto daily = (*conn)->Prepare("SELECT count, bytes, dirty FROM daily");
  ASSERT_TRUE(*daily->Step());
  EXPECT_EQ(daily->Int(0), 0);
  EXPECT_EQ(daily->Int(1), 0);
  EXPECT_EQ(daily->Int(2), 1);
  auto action = (*conn)->Prepare("SELECT undone FROM actions");
  ASSERT_TRUE(*action->Step());
  EXPECT_EQ(action->Int(0), 0);
}

TEST(Pool, NeverOpensMoreThanFourConnections) {
  testkit::TempDir tmp;
  auto store = std::move(*OpenStore(tmp / "state.db"));
  std::vector<sql::Lease> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(std::move(*StoreTesting::Pool(*store).Acquire()));
  std::atomic<bool> got{false};
  std::thread fifth([&] {
    auto lease = StoreTesting::Pool(*store).Acquire();
    got = lease.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);  // still waiting for a free connection
  leases.pop_back();
  fifth.join();
  EXPECT_TRUE(got);
}

TEST(Tx, RollsBackUnlessCommitted) {
  testkit::TempDir tmp;
  auto store = std::move(*OpenStore(tmp / "state.db"));
  {
    auto conn = StoreTesting::Pool(*store).Acquire();
    auto tx = sql::Tx::Begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO meta(k,v) VALUES('a','1')"));
  }
  EXPECT_EQ(store->Meta("a"), "");
  {
    auto conn = StoreTesting::Pool(*store).Acquire();
    auto tx = sql::Tx::Begin(**conn);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO meta(k,v) VALUES('a','1')"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(store->Meta("a"), "1");
}

}  // namespace
}  // namespace brevanto
