#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/store.h"
#include "store/store_fixture.h"

namespace brevanto {
namespace {

using testkit::LocalTime;
using testkit::StoreTest;
using testkit::TimeZoneScope;

class DecideTest : public StoreTest {
 protected:
  Item pending(const std::string& path, const std::string& kind = "photo", int64_t size = 10) {
    return *store->Get(addItem(path, kind, size));
  }
  std::string daily(const std::string& day, const std::string& action, const std::string& kind) {
    return queryText("SELECT count || ' ' || bytes || ' ' || dirty FROM daily WHERE day='" + day +
                     "' AND action='" + action + "' AND kind='" + kind + "'");
  }
};

TEST_F(DecideTest, EachDecisionRecordsStatusPathActionAndCounter) {
  const TimeZoneScope zone("Europe/Berlin");
  if (!zone.Here()) return;
  const int64_t at = LocalTime(2025, 3, 9, 23, 30);
  const struct {
    Outcome outcome;
    const char* action;  // as stored
    const char* from;
    const char* to;
    const char* dest;
    const char* wantItem;    // status, path, dest
    const char* wantToPath;  // in actions
  } cases[] = {
      {Outcome::Kept, "kept", "/a/kept", "", "", "kept /a/kept NULL", "NULL"},
      {Outcome::Binned, "binned", "/a/binned", "/bin/binned", "", "binned /bin/binned NULL",
       "/bin/binned"},
      {Outcome::Filed, "filed", "/a/filed", "/work/filed", "Work", "filed /work/filed Work",
       "/work/filed"},
      {Outcome::Filed, "filed", "/a/in-place", "/a/in-place", "Stuff", "filed /a/in-place Stuff",
       "/a/in-place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string from = c.from;
    const Item item = pending(from, "screenshot", 7);
    ASSERT_TRUE(store->Decide(c.outcome, c.to, c.dest, at, item));
    const std::string id = std::to_string(item.id);
    EXPECT_EQ(queryText("SELECT status || ' ' || path || ' ' || COALESCE(dest,'NULL') || ' ' || "
                        "decided_at FROM items WHERE id=" +
                        id),
              std::string(c.wantItem) + " " + std::to_string(at));
    EXPECT_EQ(queryText("SELECT action || ' ' || from_path || ' ' || COALESCE(to_path,'NULL') || "
                        "' ' || kind || ' ' || size || ' ' || at FROM actions WHERE item_id=" +
                        id),
              std::string(c.action) + " " + from + " " + c.wantToPath + " screenshot 7 " +
                  std::to_string(at));
  }
  EXPECT_EQ(daily("2025-03-09", "kept", "screenshot"), "1 7 1");
  EXPECT_EQ(daily("2025-03-09", "filed", "screenshot"), "2 14 1");
}

TEST_F(DecideTest, ASecondDecisionOnTheSameItemIsAlreadyDecidedAndWritesNothing) {
  const Item item = pending("/a");
  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", 100, item));
  auto again = store->Decide(Outcome::Binned, "/bin/a", "", 100, item);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Errc::AlreadyDecided);
  EXPECT_EQ(again.error().text, "already decided");
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM actions"), 1);
  EXPECT_EQ(queryInt("SELECT SUM(count) FROM daily"), 1);
  EXPECT_EQ(queryText("SELECT status || path FROM items"), "kept/a");

  Item gone = item;
  gone.id = 999;
  EXPECT_EQ(store->Decide(Outcome::Kept, "", "", 100, gone).error().code, Errc::AlreadyDecided);
}

// Lets threads start each round together. (std::barrier waits through the library's atomic wait,
// which the Windows build's C++ library never wakes.)
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    const int64_t round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int parties_;
  int arrived_ = 0;
  int64_t round_ = 0;
};

TEST_F(DecideTest, OfTwoConcurrentDecisionsExactlyOneWins) {
  constexpr int kRounds = 40;
  std::vector<Item> items;
  for (int i = 0; i < kRounds; ++i) items.push_back(pending("/f" + std::to_string(i)));
  Rendezvous sync(2);
  std::vector<Result<void>> results[2];
  auto run = [&](int side) {
    for (const Item& item : items) {
      sync.ArriveAndWait();
      results[side].push_back(
          side == 0 ? store->Decide(Outcome::Kept, "", "", 100, item)
                    : store->Decide(Outcome::Binned, "/bin" + item.path, "", 100, item));
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const auto& r0 = results[0][i];
    const auto& r1 = results[1][i];
    ASSERT_NE(r0.has_value(), r1.has_value());
    const auto& loser = r0 ? r1 : r0;
    EXPECT_EQ(loser.error().code, Errc::AlreadyDecided) << loser.error().text;
  }
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM actions"), kRounds);
  EXPECT_EQ(queryInt("SELECT SUM(count) FROM daily"), kRounds);
}

TEST_F(DecideTest, BinningOntoAPathHeldByAStaleRowReplacesThatRow) {
  const Item item = pending("/a");
  const int64_t stale = addItem("/bin/a", "other", 1, 1, "status='binned'");
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", 100, item));
  EXPECT_EQ(store->Get(stale).error().code, Errc::NotFound);
  EXPECT_EQ(store->Get(item.id)->path, "/bin/a");
}

TEST_F(DecideTest, UndoLowersTheCountersOfTheDayOfTheDecision) {
  const TimeZoneScope zone("Europe/Berlin");
  if (!zone.Here()) return;
  const int64_t yesterday = LocalTime(2025, 10, 25, 23, 50);
  const int64_t today = LocalTime(2025, 10, 26, 0, 10);
  const Item a = pending("/a", "video", 30);
  const Item b = pending("/b", "video", 5);
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", yesterday, a));
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/b", "", today, b));
  ASSERT_TRUE(store->MarkReported(*store->DirtyDaily()));

  // Undo is a stack across items: the latest first, then the one before.
  auto last = store->LastAction();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->itemId, b.id);
  ASSERT_TRUE(store->Undo(*last));
  last = store->LastAction();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->itemId, a.id);
  EXPECT_EQ(last->toPath, "/bin/a");
  ASSERT_TRUE(store->Undo(*last));
  EXPECT_EQ(store->LastAction().error().code, Errc::NotFound);

  EXPECT_EQ(daily("2025-10-25", "binned", "video"), "0 0 1");
  EXPECT_EQ(daily("2025-10-26", "binned", "video"), "0 0 1");
  for (const Item& it : {a, b}) {
    auto back = store->Get(it.id);
    EXPECT_EQ(back->status, Status::Pending);
    EXPECT_EQ(back->path, it.path);
    EXPECT_EQ(queryText("SELECT COALESCE(decided_at, dest, 'clear') FROM items WHERE id=" +
                        std::to_string(it.id)),
              "clear");
  }
}

TEST_F(DecideTest, UndoTakesTheOldPathBackFromARowThatAScanAddedThere) {
  const Item item = pending("/a");
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", 100, item));
  const int64_t newcomer = addItem("/a");
  ASSERT_TRUE(store->Undo(*store->LastAction()));
  EXPECT_EQ(store->Get(newcomer).error().code, Errc::NotFound);
  EXPECT_EQ(store->Get(item.id)->path, "/a");
}

// An action whose stored text is not an outcome (a damaged row) can still be undone; no counter
// is known to belong to it, so the ledger is left as it is.
TEST_F(DecideTest, UndoingAnActionOfUnknownOutcomePutsTheItemBackAndLeavesTheCounters) {
  const Item item = pending("/a", "photo", 3);
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", 100, item));
  exec("UPDATE actions SET action='shredded'");
  auto last = store->LastAction();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->action, std::nullopt);
  EXPECT_EQ(last->kind, Kind::Photo);
  ASSERT_TRUE(store->Undo(*last));
  EXPECT_EQ(queryText("SELECT status || ' ' || path FROM items"), "pending /a");
  EXPECT_EQ(queryText("SELECT group_concat(action || ' ' || kind || ' ' || count) FROM daily"),
            "binned photo 1");
}

TEST_F(DecideTest, EmptyingTheBinForgetsItemsAndHistoryButKeepsTheCounts) {
  const Item a = pending("/a", "photo", 3);
  const Item b = pending("/b", "photo", 4);
  const Item k = pending("/k");
  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", 100, k));
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", 100, a));
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/b", "", 100, b));
  const int64_t binA = store->LatestActionID(a.id).value();
  ASSERT_TRUE(store->ForgetBinned({a.id, b.id, k.id}));

  EXPECT_EQ(store->Get(a.id).error().code, Errc::NotFound);
  // An item that is not binned (any more) keeps its row and its undo history.
  EXPECT_EQ(store->Get(k.id)->status, Status::Kept);
  ASSERT_TRUE(store->LastAction());
  EXPECT_EQ(store->LastAction()->itemId, k.id);
  EXPECT_EQ(store->ActionByID(binA).error().code, Errc::NotFound);
  EXPECT_EQ(store->LatestActionID(a.id).value(), 0);
  EXPECT_EQ(store->BinTotals()->count, 0);
  const TotalsResult totals = store->Totals(FromUnixSeconds(100));
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals.totals.binned, 2);
  EXPECT_EQ(totals.totals.binnedB, 7);
}

TEST_F(DecideTest, TheBinListsEachBinnedItemOnceWithItsLatestBinning) {
  const Item a = pending("/a", "photo", 3);
  const Item b = pending("/b", "photo", 4);
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", 100, a));
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/b", "", 101, b));
  const int64_t first = store->LatestActionID(a.id).value();
  ASSERT_TRUE(store->Undo(*store->ActionByID(first)));  // restored from the Bin
  ASSERT_TRUE(store->Decide(Outcome::Binned, "/bin/a", "", 102, *store->Get(a.id)));
  const int64_t second = store->LatestActionID(a.id).value();
  EXPECT_GT(second, first);

  auto entries = store->BinEntries(500);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, second);
  EXPECT_EQ((*entries)[0].fromPath, "/a");
  EXPECT_EQ((*entries)[1].itemId, b.id);
  EXPECT_EQ(store->BinEntries(1)->size(), 1u);
  EXPECT_EQ(store->BinTotals()->count, 2);
  EXPECT_EQ(store->BinTotals()->bytes, 7);
}

TEST_F(DecideTest, SnoozeAndAIChangeOnlyWhatTheySay) {
  const Item p = pending("/p");
  const Item k = pending("/k");
  ASSERT_TRUE(store->Decide(Outcome::Kept, "", "", 100, k));
  ASSERT_TRUE(store->Snooze(p.id, 5000));
  ASSERT_TRUE(store->Snooze(k.id, 5000));
  EXPECT_EQ(queryInt("SELECT snooze_until FROM items WHERE id=" + std::to_string(p.id)), 5000);
  EXPECT_EQ(queryInt("SELECT snooze_until FROM items WHERE id=" + std::to_string(k.id)), 0);

  ASSERT_TRUE(store->SetAI(p.id, Suggestion{Decision::Bin, "", "Old installer.", 0, "ai"}));
  ASSERT_TRUE(
      store->SetAI(p.id, Suggestion{Decision::File, "Work/2025", "A <receipt>.", 0.8, "ai"}));
  EXPECT_EQ(
      queryText("SELECT ai FROM items WHERE id=" + std::to_string(p.id)),
      R"({"action":"file","dest":"Work/2025","reason":"A \u003creceipt\u003e.","confidence":0.8,"source":"ai"})");
  EXPECT_EQ(store->Get(p.id)->ai->dest, "Work/2025");
}

}  // namespace
}  // namespace brevanto
