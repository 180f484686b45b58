#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "store/store_fixture.h"
#include "store/store_testing.h"

namespace brevanto {
namespace {

using testkit::InZone;
using testkit::LocalTime;
using testkit::StoreTest;
using testkit::TimeZoneScope;

// Having no rows must read as zeros and not as an error, although SUM over no rows gives NULL in
// SQL.
TEST_F(StoreTest, AnEmptyStoreHasAllTotalsZero) {
  const TotalsResult t = store->Totals(FromUnixSeconds(1'700'000'000));
  ASSERT_TRUE(t) << t.error->text;
  EXPECT_EQ(t.totals, Totals{});
  EXPECT_TRUE(store->DirtyDaily()->empty());
}

TEST_F(StoreTest, LocalDayUsesTheProcessTimeZone) {
  InZone("America/New_York", [] {
    EXPECT_EQ(LocalDay(FromUnixSeconds(1741500000)), "2025-03-09");  // 02:00 UTC on the 9th
  });
  InZone("UTC", [] {
    EXPECT_EQ(LocalDay(FromUnixSeconds(1741500000)), "2025-03-09");
    EXPECT_EQ(LocalDay(FromUnixSeconds(1741478400 - 1)), "2025-03-08");
  });
}

TEST_F(StoreTest, TheStreakCountsLocalCalendarDaysAcrossDaylightSavingChanges) {
  const TimeZoneScope zone("Europe/Berlin");
  if (!zone.Here()) return;
  struct Case {
    const char* name;
    std::vector<std::string> days;  // days with a positive net count
    std::vector<std::string> zero;  // days whose only decision was undone
    int64_t now;
    int64_t want;
  };
  const Case cases[] = {
      {"ends yesterday", {"2025-06-03", "2025-06-04", "2025-06-05"}, {}, LocalTime(2025, 6, 6), 3},
      {"broken by a day without",
       {"2025-06-03", "2025-06-04", "2025-06-05"},
       {},
       LocalTime(2025, 6, 7),
       0},
      {"today and yesterday",
       {"2025-06-01", "2025-06-05", "2025-06-06"},
       {},
       LocalTime(2025, 6, 6),
       2},
      {"an undone day breaks it",
       {"2025-06-04", "2025-06-06"},
       {"2025-06-05"},
       LocalTime(2025, 6, 6),
       1},
      // The 30th of March has 23 hours: 24 hours before 00:30 on the 31st is the 29th.
      {"spring forward",
       {"2025-03-29", "2025-03-30", "2025-03-31"},
       {},
       LocalTime(2025, 3, 31, 0, 30),
       3},
      // The 26th of October has 25 hours: 24 hours before 23:30 on the 26th is still the 26th.
      {"fall back", {"2025-10-25", "2025-10-26"}, {}, LocalTime(2025, 10, 26, 23, 30), 2},
      {"fall back, from the day after",
       {"2025-10-24", "2025-10-25", "2025-10-26"},
       {},
       LocalTime(2025, 10, 27, 23, 30),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM daily");
    for (const auto& d : c.days) {
      exec("INSERT INTO daily(day,action,kind,count,bytes) VALUES('" + d + "','kept','photo',2,1)");
    }
    for (const auto& d : c.zero) {
      exec("INSERT INTO daily(day,action,kind,count,bytes) VALUES('" + d +
           "','binned','photo',0,0)");
    }
    const TotalsResult t = store->Totals(FromUnixSeconds(c.now));
    ASSERT_TRUE(t);
    EXPECT_EQ(t.totals.streak, c.want);
  }
}

TEST_F(StoreTest, TotalsCountDecisionsNetOfUndosAndPendingItemsIncludingSnoozedOnes) {
  const TimeZoneScope zone("Europe/Berlin");
  if (!zone.Here()) return;
  const int64_t now = LocalTime(2025, 3, 9, 10);
  const int64_t yesterday = LocalTime(2025, 3, 8, 10);
  addItem("/p1", "photo", 100, 1, "is_new=1;snooze_until=" + std::to_string(now + 3600));
  addItem("/p2", "photo", 20);
  const Item k = *store->Get(addItem("/k", "video", 5));
  const Item f = *store->Get(addItem("/f", "video", 6));
  const Item b = *store->Get(addItem("/b", "document", 10));
  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", yesterday, k));
  ASSERT_TRUE(store->Decide(Outcome::Filed, "/w/f", "w", now, f));
  const Totals before = store->Totals(FromUnixSeconds(now)).totals;
  EXPECT_EQ(before, (Totals{.pending = 3,
                            .pendingB = 130,
                            .kept = 1,
                            .binned = 0,
                            .binnedB = 0,
                            .filed = 1,
                            .today = 1,
                            .newPending = 1,
                            .streak = 2}));

  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/b", "", now, b));
  const Totals binned = store->Totals(FromUnixSeconds(now)).totals;
  EXPECT_EQ(binned.binned, 1);
  EXPECT_EQ(binned.binnedB, 10);
  EXPECT_EQ(binned.today, 2);
  EXPECT_EQ(binned.pending, 2);

  ASSERT_TRUE(store->Undo(*store->LastAction()));
  EXPECT_EQ(store->Totals(FromUnixSeconds(now)).totals, before);
  EXPECT_EQ(queryText("SELECT count || ' ' || bytes || ' ' || dirty FROM daily WHERE "
                      "day='2025-03-09' AND action='binned' AND kind='document'"),
            "0 0 1");
}

TEST_F(StoreTest, CommitsOfAnotherConnectionAreSeenByTheNextStatusRead) {
  const TimeZoneScope zone("UTC");
  if (!zone.Here()) return;
  const int64_t now = LocalTime(2025, 3, 9);
  addItem("/a", "photo", 10);
  addItem("/b", "photo", 20);
  ASSERT_EQ(store->Totals(FromUnixSeconds(now)).totals.pending, 2);
  ASSERT_EQ(store->Counts(0, true, now)->at("all"), 2);
  ASSERT_EQ(store->BinTotals()->count, 0);

  ASSERT_TRUE(outside()->Exec(
      "UPDATE items SET status='binned' WHERE path='/b';"
      "INSERT INTO daily(day,action,kind,count,bytes) VALUES('2025-03-09','binned','photo',1,20)"));
  const TotalsResult t = store->Totals(FromUnixSeconds(now));
  ASSERT_TRUE(t);
  EXPECT_EQ(
      t.totals,
      (Totals{.pending = 1, .pendingB = 10, .binned = 1, .binnedB = 20, .today = 1, .streak = 1}));
  EXPECT_EQ(store->Counts(0, true, now)->at("all"), 1);
  EXPECT_EQ(store->BinTotals()->count, 1);
  EXPECT_EQ(store->BinTotals()->bytes, 20);
}

// Refuses reads of the daily table, or of its day column only, when preparing statements.
int denyDaily(void*, int action, const char* table, const char*, const char*, const char*) {
  // The table argument is null for some actions, so it is tested before strcmp.
  const bool daily = action == SQLITE_READ && table != nullptr && std::strcmp(table, "daily") == 0;
  return daily ? SQLITE_DENY : SQLITE_OK;
}
// Blocks the day column alone, so sums over the whole table still prepare while queries that pick
// out days fail.
int denyDailyDay(void*, int action, const char* table, const char* column, const char*,
                 const char*) {
  const bool day = action == SQLITE_READ && table != nullptr && std::strcmp(table, "daily") == 0 &&
                   column != nullptr && std::strcmp(column, "day") == 0;
  return day ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(StoreTest, FailedReadsAreReportedWithWhatWasReadAndAreNeverKept) {
  const TimeZoneScope zone("UTC");
  if (!zone.Here()) return;
  const TimePoint now = FromUnixSeconds(LocalTime(2025, 3, 9));
  addItem("/a", "photo", 10, 1000, "is_new=1");
  exec(
      "INSERT INTO daily(day,action,kind,count,bytes) VALUES('2025-03-08','kept','photo',1,0),"
      "('2025-03-09','kept','photo',2,0)");
  // One connection serves this thread. Its rules are changed through the handle kept here, since
  // going through the store's pool would drop the cached figures. A statement refused when
  // prepared is not kept, so each rule applies to the next reads.
  sqlite3* const db = (*StoreTesting::Pool(*store).Acquire())->Handle();
  const auto authorize = [db](decltype(&denyDaily) rule) {
    sqlite3_set_authorizer(db, rule, nullptr);
  };

  authorize(denyDaily);
  const TotalsResult noLedger = store->Totals(now);
  ASSERT_FALSE(noLedger);
  EXPECT_EQ(noLedger.error->text,
            "sql: prepare \"SELECT COALESCE(SUM(CASE WHEN action='ke\u2026\": access to "
            "daily.action is prohibited");
  EXPECT_EQ(noLedger.totals, (Totals{.pending = 1, .pendingB = 10, .newPending = 1}));

  // Today and the streak fail quietly as 0, and are read again next time.
  authorize(denyDailyDay);
  const TotalsResult noDays = store->Totals(now);
  ASSERT_TRUE(noDays) << noDays.error->text;
  EXPECT_EQ(noDays.totals.kept, 3);
  EXPECT_EQ(noDays.totals.today, 0);
  EXPECT_EQ(noDays.totals.streak, 0);
  authorize(nullptr);
  const TotalsResult all = store->Totals(now);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.totals.today, 2);
  EXPECT_EQ(all.totals.streak, 2);
}

TEST_F(StoreTest, ARowChangedBetweenReadAndMarkStaysDirty) {
  const Item a = *store->Get(addItem("/a", "photo", 3));
  const Item b = *store->Get(addItem("/b", "photo", 4));
  const Item c = *store->Get(addItem("/c", "video", 5));
  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", 100, a));
  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", 100, c));
  auto rows = store->DirtyDaily();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);

  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", 100, b));  // same day, action and kind as "a"
  ASSERT_TRUE(store->MarkReported(*rows));
  auto left = store->DirtyDaily();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front(), (DailyRow{LocalDay(FromUnixSeconds(100)), "kept", "photo", 2, 7}));
  ASSERT_TRUE(store->MarkReported(*left));
  EXPECT_TRUE(store->DirtyDaily()->empty());
}

TEST_F(StoreTest, AReportCarriesAtMostFiveHundredRowsOldestDaysFirst) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 600; ++i) {
    char day[32];
    std::snprintf(day, sizeof day, "2024-%02d-%02d", 12 - i / 50, 1 + i % 28);
    sql += "INSERT OR IGNORE INTO daily(day,action,kind,count,bytes) VALUES('" + std::string(day) +
           "','kept','k" + std::to_string(i) + "',1,1);";
  }
  exec(sql + "COMMIT;");
  auto rows = store->DirtyDaily();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 500u);
  // Fifty rows a month: the 500 of the oldest days are those of January to October, in order.
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_LT((*rows)[i].day, "2024-11-01");
    if (i > 0) {
      EXPECT_LE((*rows)[i - 1].day, (*rows)[i].day);
    }
  }
  ASSERT_TRUE(store->MarkReported(*rows));
  auto left = store->DirtyDaily();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 100u);
  for (const DailyRow& r : *left) EXPECT_GE(r.day, "2024-11-01");
}

TEST_F(StoreTest, TheJSONFormsUseTheirKeysInFieldOrder) {
  // Distinct values from 1 to 9 reveal swapped fields. Key order counts as well, since the whole
  // text is compared; a plain nlohmann::json object would sort its keys and put "binned" first.
  EXPECT_EQ(ToJSON(Totals{1, 2, 3, 4, 5, 6, 7, 8, 9}).dump(),
            R"({"pending":1,"pending_bytes":2,"kept":3,"binned":4,"binned_bytes":5,"filed":6,)"
            R"("today":7,"new_pending":8,"streak":9})");
  EXPECT_EQ(ToJSON(DailyRow{"2025-03-09", "binned", "photo", 2, 30}).dump(),
            R"({"day":"2025-03-09","action":"binned","kind":"photo","count":2,"bytes":30})");
}

}  // namespace
}  // namespace brevanto
