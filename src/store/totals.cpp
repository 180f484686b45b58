// Totals, streak and the daily ledger rows reported to the cloud service.
#include <chrono>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "store/internal.h"
#include "store/store.h"

namespace brevanto {
namespace {

namespace chr = std::chrono;

// Month and day are zero-padded, so 5 March 2024 gives "2024-03-05". Totals and streak compare
// this text directly with the day column, so both must keep the same form.
std::string dayText(const chr::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// The local calendar date of a moment, as a date without a time zone.
chr::year_month_day localDate(TimePoint t) {
  const platform::LocalMoment local = platform::LocalTime(UnixSeconds(t));
  return {chr::year(local.year), chr::month(local.month), chr::day(local.day)};
}

}  // namespace

std::string LocalDay(TimePoint t) { return dayText(localDate(t)); }

// The ordered JSON type writes the keys in the order they are assigned here.
nlohmann::ordered_json ToJSON(const Totals& t) {
  nlohmann::ordered_json j;
  j["pending"] = t.pending;
  j["pending_bytes"] = t.pendingB;
  j["kept"] = t.kept;
  j["binned"] = t.binned;
  j["binned_bytes"] = t.binnedB;
  j["filed"] = t.filed;
  j["today"] = t.today;
  j["new_pending"] = t.newPending;
  j["streak"] = t.streak;
  return j;
}

nlohmann::ordered_json ToJSON(const DailyRow& r) {
  nlohmann::ordered_json j;
  j["day"] = r.day;
  j["action"] = r.action;
  j["kind"] = r.kind;
  j["count"] = r.count;
  j["bytes"] = r.bytes;
  return j;
}

// The pending figures are computed afresh on each call, while the ledger figures come from the
// cache when it still matches. On an error the result also carries whatever was filled in before
// the failure.
TotalsResult Store::Totals(TimePoint now) {
  TotalsResult res;
  brevanto::Totals& t = res.totals;
  const auto fail = [&](const Error& e) {
    res.error = e;
    return res;
  };
  auto conn = pool_->Acquire();
  if (!conn) return fail(conn.error());
  noticeOutsideCommits(**conn);
  auto agg = aggregate(**conn, std::nullopt, UnixSeconds(now), false);
  if (!agg) return fail(agg.error());
  t.pending = agg->pending;
  t.pendingB = agg->pendingBytes;
  t.newPending = agg->newPending;

  // Read before the ledger queries: if the number moves on while they run, the result is stored
  // under the old number and the next call reads again.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  const std::string today = LocalDay(now);
  {
    // The day is part of the match because today's count and the streak change at midnight even
    // when nothing is written.
    std::lock_guard lock(cache_->mu);
    if (const auto& l = cache_->ledger; l && l->generation == generation && l->day == today) {
      t.kept = l->totals.kept;
      t.binned = l->totals.binned;
      t.binnedB = l->totals.binnedB;
      t.filed = l->totals.filed;
      t.today = l->totals.today;
      t.streak = l->totals.streak;
      return res;
    }
  }

  // SUM over no matching rows is NULL, so COALESCE turns an empty ledger into zeros.
  auto ledger = (*conn)->Prepare(
      "SELECT\n"
      "\t\tCOALESCE(SUM(CASE WHEN action='kept' THEN count END),0),\n"
      "\t\tCOALESCE(SUM(CASE WHEN action='binned' THEN count END),0),\n"
      "\t\tCOALESCE(SUM(CASE WHEN action='binned' THEN bytes END),0),\n"
      "\t\tCOALESCE(SUM(CASE WHEN action='filed' THEN count END),0) FROM daily");
  if (!ledger) return fail(ledger.error());
  auto row = ledger->Step();
  if (!row) return fail(row.error());
  if (*row) {
    t.kept = ledger->Int(0);
    t.binned = ledger->Int(1);
    t.binnedB = ledger->Int(2);
    t.filed = ledger->Int(3);
  }
  ledger->Reset();
  // Stays empty when the read fails, which keeps a failure apart from a day whose count really is
  // 0. Such a failure is shown as 0 and does not set the result's error.
  std::optional<int64_t> todayCount;
  if (auto todayStmt = (*conn)->Prepare("SELECT COALESCE(SUM(count),0) FROM daily WHERE day=?")) {
    todayStmt->Bind(1, today);
    if (auto r = todayStmt->Step(); r && *r) todayCount = todayStmt->Int(0);
  }
  const std::optional<int64_t> days = streak(**conn, now);
  t.today = todayCount.value_or(0);
  t.streak = days.value_or(0);

  // A figure that read as 0 because its read failed is asked for again next time.
  if (todayCount && days) {
    std::lock_guard lock(cache_->mu);
    // The whole of t is stored, but a cache hit copies only the six ledger figures, so the pending
    // ones kept here are not reused.
    cache_->ledger = StatusCache::Ledger{generation, today, t};
  }
  return res;
}

// Collects the active days first, then counts back from today until a day is missing. Returns
// nothing when the read fails, so the caller can tell that from a streak of 0.
std::optional<int64_t> Store::streak(sql::Conn& conn, TimePoint now) {
  std::set<std::string> active;
  {
    // A day whose counts add up to 0 is not active and breaks the streak.
    auto stmt = conn.Prepare("SELECT day FROM daily GROUP BY day HAVING SUM(count)>0");
    if (!stmt) return std::nullopt;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::nullopt;
      if (!*row) break;
      active.insert(stmt->Text(0));
    }
  }
  // Stepping back by calendar dates rather than by 24 hours keeps the count right on the days
  // daylight-saving time begins or ends, which are 23 or 25 hours long.
  chr::sys_days d = localDate(now);
  // A day that has no activity yet does not end the streak. With activity on 7, 8 and 9 March and
  // none on the 10th, counting starts at the 9th and gives 3; if the 9th were missing too, the
  // result would be 0.
  if (!active.count(dayText(d))) d -= chr::days(1);
  int64_t n = 0;
  while (active.count(dayText(d))) {
    ++n;
    d -= chr::days(1);
  }
  return n;
}

// Returns at most 500 rows, earliest days first. Rows stay dirty until MarkReported clears them,
// so a larger backlog takes several rounds of both calls. A failure part way returns the error,
// not a partial list.
Result<std::vector<DailyRow>> Store::DirtyDaily() {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto stmt = (*conn)->Prepare(
      "SELECT day,action,kind,count,bytes FROM daily WHERE dirty=1 ORDER BY day LIMIT 500");
  if (!stmt) return tl::unexpected(stmt.error());
  std::vector<DailyRow> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back({stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Int(3), stmt->Int(4)});
  }
}

Result<void> Store::MarkReported(const std::vector<DailyRow>& rows) {
  auto conn = pool_->Acquire();
  if (!conn) return tl::unexpected(conn.error());
  // Only a row that still holds what was reported is cleared: a decision or undo that landed
  // after the read keeps its row dirty for the next report.
  for (const DailyRow& r : rows) {
    // A row reported with count 3 that now holds 4 matches nothing here, which is not an error. A
    // failed update ends the loop, and the rows after it stay dirty.
    auto stmt = (*conn)->Prepare(
        "UPDATE daily SET dirty=0 WHERE day=? AND action=? AND kind=? AND count=? AND bytes=?");
    if (!stmt) return tl::unexpected(stmt.error());
    if (auto res = stmt->BindAll(r.day, r.action, r.kind, r.count, r.bytes).Exec(); !res) {
      return res;
    }
  }
  return {};
}

}  // namespace brevanto
