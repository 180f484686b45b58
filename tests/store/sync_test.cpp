#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/store.h"
#include "store/store_fixture.h"
#include "support/scale.h"

namespace brevanto {
namespace {

using testkit::StoreTest;

class SyncTest : public StoreTest {
 protected:
  // A found record for a file that exists in the temp folder.
  Found file(const std::string& name, int64_t size = 10, int64_t mtime = 1000) {
    tmp.AddFile("home/" + name, "x");
    return Found{pathOf(name), "Downloads", Kind::Document, size, mtime, false, std::nullopt};
  }
  // The native text of home/name, as the scanner would find it ("/" is the separator in names).
  std::string pathOf(const std::string& name) {
    return testkit::U8Text((tmp / "home" / testkit::U8Path(name)).make_preferred());
  }
  std::string col(const std::string& column, const std::string& name) {
    return queryText("SELECT " + column + " FROM items WHERE path='" + pathOf(name) + "'");
  }
};

TEST_F(SyncTest, BaselineThenNewThenRefreshKeepsFirstSeenAndTheNewFlag) {
  auto r1 = store->Sync({file("a"), file("b")}, 100, false);
  ASSERT_TRUE(r1) << r1.error->text;
  EXPECT_EQ(r1.counts.found, 2);
  EXPECT_EQ(r1.counts.added, 2);
  EXPECT_EQ(col("is_new || ' ' || first_seen || ' ' || status", "a"), "0 100 pending");

  auto r2 = store->Sync({file("a"), file("b"), file("c")}, 200, true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2.counts.added, 1);
  EXPECT_EQ(col("is_new || ' ' || first_seen", "c"), "1 200");

  Found changed = file("c", 55, 2000);
  changed.project = ProjectInfo{3, 55, 0, 1999, true, 300, false};
  changed.kind = Kind::Folder;
  auto r3 = store->Sync({file("a"), file("b"), changed}, 300, true);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3.counts.added, 0);
  EXPECT_EQ(col("is_new || ' ' || first_seen || ' ' || size || ' ' || mtime || ' ' || kind", "c"),
            "1 200 55 2000 folder");
  EXPECT_EQ(
      col("project", "c"),
      R"({"files":3,"bytes":55,"deps_bytes":0,"last_change":1999,"git":true,"measured":300})");
}

TEST_F(SyncTest, VanishedRecordsCountAsFoundButMakeNoRow) {
  Found ghost{pathOf("never-written"), "Downloads", Kind::Other, 1, 1, false, std::nullopt};
  auto r = store->Sync({file("a"), ghost}, 100, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.counts.found, 2);
  EXPECT_EQ(r.counts.added, 1);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items"), 1);
}

TEST_F(SyncTest, WhatIsNoLongerFoundDependsOnItsStatus) {
  ASSERT_TRUE(
      store->Sync({file("p"), file("k"), file("b"), file("f"), file("kf", 10)}, 100, false));
  exec("UPDATE items SET status='kept' WHERE path IN ('" + pathOf("k") + "','" + pathOf("kf") +
       "');UPDATE items SET status='binned' WHERE path='" + pathOf("b") +
       "';UPDATE items SET status='filed' WHERE path='" + pathOf("f") + "'");

  // Only "kf" is found again, changed: a kept item keeps its old size.
  auto r = store->Sync({file("kf", 999, 5000)}, 200, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.counts.gone, 1);  // the pending one; the kept one goes silently
  EXPECT_EQ(col("status", "p"), "<none>");
  EXPECT_EQ(col("status", "k"), "<none>");
  EXPECT_EQ(col("status", "b"), "binned");
  EXPECT_EQ(col("status", "f"), "filed");
  EXPECT_EQ(col("status || ' ' || size", "kf"), "kept 10");

  // A kept item forgotten by a scan comes back as a new pending one when found again.
  ASSERT_TRUE(store->Sync({file("k"), file("kf")}, 300, true));
  EXPECT_EQ(col("status || ' ' || is_new", "k"), "pending 1");
}

// A row with a status or kind this program does not know (damaged, or written by something else)
// is read without failing: an unknown status counts as decided in no known way, so the row is in
// no deck, cannot be decided and outlives scans; an unknown kind reads as "other" and the next
// scan that finds the file writes its real kind.
TEST_F(SyncTest, UnknownStatusesAndKindsAreReadAndKeptApart) {
  ASSERT_TRUE(store->Sync({file("odd"), file("lost")}, 100, false));
  exec("UPDATE items SET kind='hologram' WHERE path='" + pathOf("odd") +
       "';UPDATE items SET status='shelved' WHERE path='" + pathOf("lost") + "'");
  auto odd = store->Get(queryInt("SELECT id FROM items WHERE path='" + pathOf("odd") + "'"));
  auto lost = store->Get(queryInt("SELECT id FROM items WHERE path='" + pathOf("lost") + "'"));
  ASSERT_TRUE(odd && lost);
  EXPECT_EQ(odd->kind, Kind::Other);
  EXPECT_EQ(odd->status, Status::Pending);
  EXPECT_EQ(lost->kind, Kind::Document);
  EXPECT_EQ(lost->status, std::nullopt);
  EXPECT_EQ(store->Decide(Outcome::Kept, "", "", 150, *lost).error().code, Errc::AlreadyDecided);
  EXPECT_EQ((*store->Counts(1, true, 150))["all"], 1);
  EXPECT_EQ(store->Totals(FromUnixSeconds(150)).totals.pending, 1);

  auto r = store->Sync({file("odd")}, 200, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.counts.gone, 0);
  EXPECT_EQ(col("kind", "odd"), "document");
  EXPECT_EQ(col("status", "lost"), "shelved");
}

TEST_F(SyncTest, AFailingStatementRollsEverythingBackAndReportsTheCountsReached) {
  ASSERT_TRUE(store->Sync({file("old")}, 100, false));
  exec("CREATE TRIGGER boom BEFORE INSERT ON items WHEN NEW.path='" + pathOf("c") +
       "' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto r = store->Sync({file("a"), file("b"), file("c"), file("d")}, 200, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error->text.find("boom"), std::string::npos);
  EXPECT_EQ(r.counts.found, 4);
  EXPECT_EQ(r.counts.added, 2);
  EXPECT_EQ(r.counts.gone, 0);
  // Nothing of it stayed: "old" (not found this time) was not deleted, "a" and "b" not added.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items"), 1);
  EXPECT_EQ(col("status", "old"), "pending");
}

TEST_F(SyncTest, PathsAreComparedAsExactText) {
  ASSERT_TRUE(store->Sync({file("Dir/a"), file("dir/a")}, 100, false));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items"), 2);
}

TEST_F(SyncTest, HashCandidatesAreFilesOfASharedSizeWithoutACurrentFingerprint) {
  struct Row {
    const char* path;
    const char* kind;
    int64_t size;
    const char* more;
    bool candidate;
  };
  const Row rows[] = {
      {"/small1", "other", 4095, "", false},  // equal sizes below 4096 never count
      {"/small2", "other", 4095, "", false},
      {"/big1", "other", 4096, "", true},
      {"/big2", "photo", 4096, "status='kept'", true},  // decided items take part
      {"/lonely", "other", 5000, "", false},            // unique size
      {"/local", "video", 6000, "", true},              // shares its size with a placeholder
      {"/placeholder", "video", 6000, "cloud=1", false},
      {"/proj", "project", 7000, "", false},  // folders and projects never count
      {"/file7000", "other", 7000, "", false},
      {"/hashed1", "other", 8000, "hash='aa';hash_mtime=1000", false},
      {"/hashed2", "other", 8000, "hash='aa';hash_mtime=999", true},  // stale fingerprint
  };
  for (const Row& r : rows) addItem(r.path, r.kind, r.size, 1000, r.more);
  auto got = store->HashCandidates(200);
  ASSERT_TRUE(got) << got.error().text;
  std::set<std::string> paths;
  for (const Item& it : *got) paths.insert(it.path);
  for (const Row& r : rows) EXPECT_EQ(paths.count(r.path), r.candidate ? 1u : 0u) << r.path;
  EXPECT_EQ(store->HashCandidates(2)->size(), 2u);

  const int64_t id = queryInt("SELECT id FROM items WHERE path='/big1'");
  ASSERT_TRUE(store->SetHash(id, "0123456789abcdef0123456789abcdef", 1000));
  const auto after = store->HashCandidates(200);
  for (const Item& it : *after) EXPECT_NE(it.path, "/big1");
}

TEST_F(SyncTest, ARefreshedFileWithANewMtimeIsACandidateAgain) {
  ASSERT_TRUE(store->Sync({file("a", 5000, 1), file("b", 5000, 1)}, 100, false));
  const auto candidates = store->HashCandidates(10);
  ASSERT_EQ(candidates->size(), 2u);
  for (const Item& it : *candidates) {
    ASSERT_TRUE(store->SetHash(it.id, "h" + std::to_string(it.id), it.mtime));
  }
  EXPECT_TRUE(store->HashCandidates(10)->empty());
  ASSERT_TRUE(store->Sync({file("a", 5000, 2), file("b", 5000, 1)}, 200, true));
  auto got = store->HashCandidates(10);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().path, pathOf("a"));
}

TEST_F(SyncTest, ProjectsSkipsDamagedValuesAndForgetSparesDecidedItems) {
  addItem("/p1", "project", 1, 1, R"(project='{"files":2,"bytes":9}')");
  addItem("/p2", "project", 1, 1, "project='{not json'");
  addItem("/f1", "folder", 1, 1, "project='{\"files\":1}'");
  const auto projects = store->Projects().value();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects.at("/p1").files, 2);
  EXPECT_EQ(projects.at("/p1").bytes, 9);

  const int64_t kept = addItem("/kept", "other", 1, 1, "status='kept'");
  const int64_t pending = addItem("/pending");
  ASSERT_TRUE(store->Forget(kept));
  ASSERT_TRUE(store->Forget(pending));
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items WHERE path IN ('/kept','/pending')"), 1);
  EXPECT_EQ(queryText("SELECT status FROM items WHERE path='/kept'"), "kept");
}

// A decision never waits longer for the lock than a synchronisation holds it, and a
// synchronisation never acts on a status changed under it: when the decision lands while the
// stored rows are read, the synchronisation fails as busy and leaves everything as it was.
TEST_F(SyncTest, ADecisionDuringAScanSucceedsAndIsNeverUndoneByIt) {
  // Enough files that the synchronisation takes a while, so that the decisions below land in its
  // different phases.
  constexpr int kFiles = testkit::SizeForThisSystem(20000, 1000);
  ASSERT_TRUE(store->Sync({file("x")}, 100, false));
  std::vector<Found> found{file("x")};
  for (int i = 0; i < kFiles; ++i) found.push_back(file("n/f" + std::to_string(i)));
  for (int delayMs : {0, 20, 200}) {
    SCOPED_TRACE(delayMs);
    exec("DELETE FROM items WHERE path<>'" + pathOf("x") + "'; UPDATE items SET status='pending'");
    const Item x = *store->Get(queryInt("SELECT id FROM items"));
    SyncResult r;
    std::thread scan([&] { r = store->Sync(found, 200, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    auto decided = store->Decide(Outcome::Kept, "", "", 150, x);
    scan.join();
    ASSERT_TRUE(decided) << decided.error().text;
    EXPECT_EQ(store->Get(x.id)->status, Status::Kept);
    if (r) {
      EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items"), kFiles + 1);
    } else {
      EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items"), 1) << r.error->text;
    }
  }
}

// A synchronisation that writes most of a large table rebuilds the pending-order indexes inside
// its transaction; they must be there afterwards, and still there when it fails. Refreshed rows
// need no files on disk, so the table is as large on every system.
TEST_F(SyncTest, ALargeSynchronisationLeavesTheOrderIndexesInPlace) {
  constexpr int kRows = 20000;
  exec(
      "INSERT INTO items(path,root,kind,size,mtime,first_seen) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" +
      std::to_string(kRows - 1) + ") SELECT 'f' || i, 'Downloads', 'document', 0, 0, 1 FROM n");
  std::vector<Found> found;
  for (int i = 0; i < kRows; ++i)
    found.push_back({"f" + std::to_string(i), "Downloads", Kind::Document, i, i, false, {}});
  const auto indexes = [&] {
    return queryInt(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
        "('items_pending_smart','items_pending_mtime','items_pending_size')");
  };
  // The first refresh fails, right after the indexes were dropped. (While the trigger is in
  // place every statement keeps a journal of its own, which costs seconds under Wine over 20000
  // of them.)
  exec(
      "CREATE TRIGGER boom BEFORE UPDATE ON items WHEN NEW.size=1 "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  ASSERT_FALSE(store->Sync(found, 100, true));
  EXPECT_EQ(indexes(), 3);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items WHERE size=0"), kRows);

  exec("DROP TRIGGER boom");
  auto r = store->Sync(found, 100, true);
  ASSERT_TRUE(r) << r.error->text;
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM items WHERE size=mtime"), kRows);
  EXPECT_EQ(indexes(), 3);
  auto page =
      store->Queue({.deck = "all", .sort = "largest", .limit = 2, .largeBytes = 1, .now = 100});
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->front().size, kRows - 1);
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

TEST_F(SyncTest, PagingByIdGivesTheSameCandidatesAndBatchesAreStoredTogether) {
  std::vector<Found> found;
  for (int i = 0; i < 7; ++i) found.push_back(file("f" + std::to_string(i), 5000 + i % 3, 1));
  found.push_back(file("unique", 9999, 1));
  ASSERT_TRUE(store->Sync(found, 100, false));
  std::set<int64_t> all;
  const auto candidates = store->HashCandidates(100);
  ASSERT_TRUE(candidates);
  for (const Item& it : *candidates) all.insert(it.id);
  EXPECT_EQ(all.size(), 7u);

  std::set<int64_t> paged;
  std::vector<Store::HashUpdate> updates;
  int64_t after = 0;
  for (;;) {
    auto page = store->HashCandidates(2, after);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const Item& it : *page) {
      EXPECT_GT(it.id, after);
      paged.insert(it.id);
      updates.push_back({it.id, "h" + std::to_string(it.id), it.mtime});
    }
    after = page->back().id;
  }
  EXPECT_EQ(paged, all);
  ASSERT_TRUE(store->SetHashes(updates));
  EXPECT_TRUE(store->HashCandidates(100)->empty());
}

}  // namespace
}  // namespace brevanto
