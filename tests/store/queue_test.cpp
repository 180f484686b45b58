#include <gtest/gtest.h>

#include <random>

#include "store/store.h"
#include "store/store_fixture.h"
#include "store/store_testing.h"

namespace brevanto {
namespace {

using testkit::StoreTest;

// A fixed time in Unix seconds, passed in as .now, so that snoozes can be set to end an exact
// number of seconds before or after it whatever the real clock says.
constexpr int64_t kNow = 1'700'000'000;

// Keeps the order of the items, so one comparison of vectors checks both which items a page holds
// and how they are sorted.
std::vector<int64_t> ids(const std::vector<Item>& items) {
  std::vector<int64_t> out;
  for (const Item& it : items) out.push_back(it.id);
  return out;
}

TEST_F(StoreTest, UnknownDecksAreNamedInQuotesWithEscapes) {
  // The raw strings hold their backslashes literally: a tab in the deck name must come out as the
  // two characters \t. Valid UTF-8 such as é passes unchanged, while a lone byte 0xff and the
  // invisible U+200B are escaped. The NUL case gives its length, 5, because a std::string built
  // from the bare pointer would end at "nul".
  const struct {
    std::string deck, want;
  } cases[] = {
      {"music", R"(unknown deck "music")"},
      {"", R"(unknown deck "")"},
      {"a\"b\\c", R"(unknown deck "a\"b\\c")"},
      {"tab\there\n", R"(unknown deck "tab\there\n")"},
      {std::string("nul\0x", 5), R"(unknown deck "nul\x00x")"},
      {"\x7f", R"(unknown deck "\x7f")"},
      {"caf\xc3\xa9", "unknown deck \"caf\xc3\xa9\""},
      {"bad\xff", R"(unknown deck "bad\xff")"},
      {"zero\xe2\x80\x8bwidth", R"(unknown deck "zero\u200bwidth")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck);
    auto q =
        store->Queue({.deck = c.deck, .sort = "smart", .limit = 8, .largeBytes = 1, .now = kNow});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().code, Errc::UnknownDeck);
    EXPECT_EQ(q.error().text, c.want);
  }
}

TEST_F(StoreTest, QueueLeavesOutSnoozedCodeAndExcludedItemsAndBreaksTiesById) {
  const int64_t a = addItem("/a", "document", 1, 500);
  const int64_t b = addItem("/b", "document", 1, 500);
  const int64_t code = addItem("/c", "code", 1, 900);
  const int64_t proj = addItem("/p", "project", 1, 800);
  const int64_t snoozed =
      addItem("/s", "document", 1, 999, "snooze_until=" + std::to_string(kNow + 60));
  addItem("/k", "document", 1, 999, "status='kept'");

  EXPECT_EQ(ids(*store->Queue({.deck = "all",
                               .sort = "newest",
                               .limit = 10,
                               .largeBytes = 1,
                               .includeCode = false,
                               .now = kNow})),
            (std::vector<int64_t>{a, b}));
  EXPECT_EQ(ids(*store->Queue(
                {.deck = "all", .sort = "newest", .limit = 10, .largeBytes = 1, .now = kNow})),
            (std::vector<int64_t>{code, proj, a, b}));
  EXPECT_TRUE(store
                  ->Queue({.deck = "code",
                           .sort = "smart",
                           .limit = 10,
                           .largeBytes = 1,
                           .includeCode = false,
                           .now = kNow})
                  ->empty());
  EXPECT_EQ((*store->Counts(1, false, kNow))["code"], 0);
  EXPECT_EQ((*store->Counts(1, true, kNow))["code"], 2);

  // The next page: the cards already shown are excluded.
  EXPECT_EQ(ids(*store->Queue({.deck = "all",
                               .sort = "newest",
                               .limit = 2,
                               .exclude = {code, a},
                               .largeBytes = 1,
                               .now = kNow})),
            (std::vector<int64_t>{proj, b}));
  // At its time the snoozed item is back, in the pages and in the counts.
  EXPECT_EQ((*store->Counts(1, true, kNow + 59))["all"], 4);
  EXPECT_EQ(ids(*store->Queue(
                {.deck = "all", .sort = "newest", .limit = 1, .largeBytes = 1, .now = kNow + 60})),
            (std::vector<int64_t>{snoozed}));
  EXPECT_EQ((*store->Counts(1, true, kNow + 60))["all"], 5);
}

TEST_F(StoreTest, TheLargeDeckComparesWithTheBoundInBytes) {
  const int64_t big = addItem("/big", "video", 209715200);
  addItem("/small", "video", 209715199);
  EXPECT_EQ(ids(*store->Queue({.deck = "large",
                               .sort = "smart",
                               .limit = 8,
                               .largeBytes = 200 * 1048576LL,
                               .now = kNow})),
            (std::vector<int64_t>{big}));
  EXPECT_EQ((*store->Counts(200 * 1048576LL, true, kNow))["large"], 1);
}

TEST_F(StoreTest, PagesForEveryLengthOfTheExcludedListKeepFewStatementsPrepared) {
  addItem("/a");
  addItem("/b");
  // This thread is served by one connection throughout.
  const auto prepared = [&] { return (*StoreTesting::Pool(*store).Acquire())->StatementCount(); };
  ASSERT_TRUE(store->Queue({.now = kNow}));
  const int before = prepared();
  std::vector<int64_t> exclude;
  for (int n = 1; n <= 200; ++n) {
    exclude.push_back(1000 + n);
    auto page = store->Queue({.exclude = exclude, .now = kNow});
    ASSERT_TRUE(page) << page.error().text;
    ASSERT_EQ(page->size(), 2u);
  }
  EXPECT_LE(prepared() - before, 16);
}

TEST_F(StoreTest, DuplicatesCountOtherCopiesOutsideTheBin) {
  const int64_t x = addItem("/x", "photo", 10, 300, "hash='h'");
  const int64_t y = addItem("/y", "photo", 10, 100, "hash='h'");
  const int64_t z = addItem("/z", "photo", 10, 200, "hash='h'");
  const int64_t e = addItem("/e", "photo", 10, 200, "hash='err:4'");
  auto dups = [&](int64_t id) { return store->Get(id)->dups; };
  EXPECT_EQ(dups(x), 2);
  EXPECT_EQ(dups(e), 0);
  EXPECT_TRUE(store->DupSiblings(e)->empty());
  EXPECT_EQ(ids(*store->DupSiblings(x)), (std::vector<int64_t>{y, z}));  // oldest first

  exec("UPDATE items SET status='binned' WHERE id=" + std::to_string(z));
  EXPECT_EQ(dups(x), 1);
  EXPECT_EQ(ids(*store->DupSiblings(x)), (std::vector<int64_t>{y}));
  auto page = *store->Queue(
      {.deck = "duplicates", .sort = "smart", .limit = 8, .largeBytes = 1, .now = kNow});
  ASSERT_EQ(ids(page), (std::vector<int64_t>{x, y}));
  EXPECT_EQ(page[0].dups, 1);

  exec("UPDATE items SET status='binned' WHERE id=" + std::to_string(y));
  EXPECT_TRUE(
      store
          ->Queue({.deck = "duplicates", .sort = "smart", .limit = 8, .largeBytes = 1, .now = kNow})
          ->empty());
  EXPECT_EQ((*store->Counts(1, true, kNow))["duplicates"], 0);
}

TEST_F(StoreTest, GetReadsEveryFieldAndTreatsDamagedJSONAsAbsent) {
  EXPECT_EQ(store->Get(42).error().code, Errc::NotFound);
  EXPECT_EQ(store->Get(42).error().text, "not found");
  const int64_t id = addItem("/a", "folder", 7, 8,
                             "is_new=1;cloud=1;ai='{oops';project='{\"files\":4}';hash='hh'");
  auto it = store->Get(id);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->path, "/a");
  EXPECT_EQ(it->root, "Documents");
  EXPECT_EQ(it->kind, Kind::Folder);
  EXPECT_EQ(it->size, 7);
  EXPECT_EQ(it->mtime, 8);
  EXPECT_EQ(it->firstSeen, 1);
  EXPECT_TRUE(it->isNew);
  EXPECT_TRUE(it->cloud);
  EXPECT_EQ(it->status, Status::Pending);
  EXPECT_FALSE(it->ai);
  ASSERT_TRUE(it->project);
  EXPECT_EQ(it->project->files, 4);
  EXPECT_EQ(it->hash, "hh");
  EXPECT_EQ(it->dups, 0);
}

// The queue reads through indexes chosen per deck and sort, and the counts come from one cached
// pass: both must give exactly what the plain statements give, on varied data and after changes.
// The plain statements run on a connection of their own, so that reading them drops nothing the
// store has cached: only the store's own writes may do that.
class PlainStatementTest : public StoreTest {
 protected:
  int64_t plainInt(const std::string& sql) {
    auto stmt = reader_->Prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? stmt->Int(0) : -1;
  }

  void fill(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    const char* kinds[] = {"photo",     "screenshot", "video", "audio",   "document", "archive",
                           "installer", "code",       "other", "project", "folder"};
    const char* roots[] = {"Desktop", "Downloads", "Documents", "Pictures", "Videos", "src"};
    const char* statuses[] = {"pending", "pending", "pending", "pending",
                              "kept",    "binned",  "filed"};
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i) {
      const auto pick = [&](int m) { return static_cast<int>(rng() % static_cast<uint32_t>(m)); };
      std::string hash = "NULL";
      if (pick(3) == 0) hash = "'h" + std::to_string(pick(n / 4 + 1)) + "'";
      if (pick(20) == 0) hash = "'err:" + std::to_string(i) + "'";
      sql +=
          "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,status,snooze_until,"
          "hash) VALUES('/f" +
          std::to_string(i) + "','" + roots[pick(6)] + "','" + kinds[pick(11)] + "'," +
          std::to_string(pick(8) * 1000 + (pick(100) == 0 ? 100000 : 0)) + "," +
          std::to_string(1000 + pick(50)) + ",1," + std::to_string(pick(4) == 0) + ",'" +
          statuses[pick(7)] + "'," +
          (pick(6) == 0 ? std::to_string(kNow + pick(3) * 100 - 100) : "0") + "," + hash + ");";
    }
    exec(sql + "COMMIT;");
  }

  // The expected meaning of each deck, written separately from the store's own queries. A name in
  // DeckNames() without an entry here makes at() throw, so a new deck needs its condition added.
  // Callers put the result in parentheses before joining it with AND.
  static std::string where(const std::string& deck, int64_t large) {
    const std::map<std::string, std::string> conditions = {
        {"new", "is_new=1"},
        {"all", "1=1"},
        {"screenshots", "kind='screenshot'"},
        {"photos", "kind='photo'"},
        {"documents", "kind='document'"},
        {"downloads", "root='Downloads'"},
        {"desktop", "root='Desktop'"},
        {"folders", "kind='folder'"},
        {"installers", "kind IN ('installer','archive')"},
        {"media", "kind IN ('video','audio')"},
        {"code", "kind IN ('project','code')"},
        {"large", "size >= " + std::to_string(large)},
        {"duplicates",
         "hash IS NOT NULL AND hash IN (SELECT hash FROM items WHERE hash IS NOT NULL AND "
         "status<>'binned' GROUP BY hash HAVING COUNT(*)>1)"},
    };
    return conditions.at(deck);
  }

  std::unique_ptr<sql::Conn> reader_ = outside();

  std::vector<int64_t> plainQueue(const std::string& deck, const std::string& ordering, int limit,
                                  bool includeCode, int64_t now, int64_t large) {
    std::string q = "SELECT id FROM items NOT INDEXED WHERE status='pending' AND snooze_until<=" +
                    std::to_string(now) + " AND (" + where(deck, large) + ")";
    if (!includeCode) q += " AND kind NOT IN ('project','code')";
    q += " ORDER BY " + ordering + ", id LIMIT " + std::to_string(limit);
    auto stmt = reader_->Prepare(q);
    std::vector<int64_t> out;
    while (*stmt->Step()) out.push_back(stmt->Int(0));
    return out;
  }

  int64_t plainCount(const std::string& deck, bool includeCode, int64_t now, int64_t large) {
    std::string q = "SELECT COUNT(*) FROM items WHERE status='pending' AND snooze_until<=" +
                    std::to_string(now) + " AND (" + where(deck, large) + ")";
    if (!includeCode) q += " AND kind NOT IN ('project','code')";
    return plainInt(q);
  }

  // Pages first: in a fresh store nothing is known about the decks' sizes yet, afterwards the
  // last counts choose how each page is read.
  void expectSameAsPlain(int64_t now, int64_t large) {
    const std::pair<const char*, const char*> sorts[] = {
        {"smart", "is_new DESC, (root IN ('Desktop','Downloads')) DESC, mtime DESC"},
        {"newest", "mtime DESC"},
        {"oldest", "mtime ASC"},
        {"largest", "size DESC"},
        {"bogus", "is_new DESC, (root IN ('Desktop','Downloads')) DESC, mtime DESC"},
    };
    for (bool includeCode : {false, true}) {
      for (const std::string& deck : DeckNames()) {
        SCOPED_TRACE(deck + (includeCode ? " with code" : ""));
        for (const auto& [sort, ordering] : sorts) {
          SCOPED_TRACE(sort);
          auto page = store->Queue({.deck = deck,
                                    .sort = sort,
                                    .limit = 25,
                                    .largeBytes = large,
                                    .includeCode = includeCode,
                                    .now = now});
          ASSERT_TRUE(page) << page.error().text;
          EXPECT_EQ(ids(*page), plainQueue(deck, ordering, 25, includeCode, now, large));
        }
      }
      auto counts = store->Counts(large, includeCode, now);
      ASSERT_TRUE(counts) << counts.error().text;
      ASSERT_EQ(counts->size(), DeckNames().size());
      for (const std::string& deck : DeckNames()) {
        SCOPED_TRACE(deck + (includeCode ? " with code" : ""));
        EXPECT_EQ(counts->at(deck), plainCount(deck, includeCode, now, large));
      }
    }
    const TotalsResult totals = store->Totals(FromUnixSeconds(now));
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals.totals.pending, plainInt("SELECT COUNT(*) FROM items WHERE status='pending'"));
    EXPECT_EQ(totals.totals.pendingB,
              plainInt("SELECT COALESCE(SUM(size),0) FROM items WHERE status='pending'"));
    EXPECT_EQ(totals.totals.newPending,
              plainInt("SELECT COUNT(*) FROM items WHERE status='pending' AND is_new=1"));
    const BinSummary bin = store->BinTotals().value();
    EXPECT_EQ(bin.count, plainInt("SELECT COUNT(*) FROM items WHERE status='binned'"));
    EXPECT_EQ(bin.bytes, plainInt("SELECT COALESCE(SUM(size),0) FROM items WHERE status='binned'"));
  }
};

TEST_F(PlainStatementTest, PagesCountsAndTotalsMatchThePlainStatements) {
  fill(600, 7);
  const struct {
    const char* name;
    int64_t now;
    int64_t large;
  } cases[] = {
      {"before every snooze ends", kNow - 200, 3000},
      {"some snoozes over", kNow, 3000},
      {"all snoozes over", kNow + 200, 7000},
      {"back before them", kNow - 200, 0},
      {"few large files", kNow, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAsPlain(c.now, c.large);
  }

  // Every write through the store drops what was cached; each of these changes the figures.
  auto top =
      *store->Queue({.deck = "all", .sort = "smart", .limit = 2, .largeBytes = 3000, .now = kNow});
  ASSERT_EQ(top.size(), 2u);
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/x", "", kNow, top[0]));
  expectSameAsPlain(kNow, 3000);
  ASSERT_TRUE(store->Snooze(top[1].id, kNow + 50));
  expectSameAsPlain(kNow, 3000);
  ASSERT_TRUE(store->Undo(*store->LastAction()));
  expectSameAsPlain(kNow, 3000);
  // A fingerprint another item outside the Bin has: the item joins the duplicates.
  auto shared = reader_->Prepare(
      "SELECT hash FROM items WHERE hash LIKE 'h%' AND status<>'binned' AND id<>? LIMIT 1");
  ASSERT_TRUE(shared && *shared->Bind(1, top[0].id).Step());
  ASSERT_TRUE(store->SetHash(top[0].id, shared->Text(0), 0));
  shared->Reset();
  expectSameAsPlain(kNow, 3000);
  ASSERT_TRUE(store->Forget(top[0].id));
  expectSameAsPlain(kNow, 3000);
  ASSERT_TRUE(store->Sync({}, kNow, true));  // nothing found: pending and kept rows go
  expectSameAsPlain(kNow, 3000);
}

}  // namespace
}  // namespace brevanto
