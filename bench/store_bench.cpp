// Store benchmarks: scan synchronisation, the status figures and the first queue pages, each next
// to a floor measured in the same run on the same machine.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A name and a number, as in "file-12". (Built with snprintf: g++ 12 at -O3 warns falsely about
// a literal added to std::to_string.)
std::string numbered(const char* prefix, int64_t n, const char* suffix = "") {
  // A 64-bit number takes at most 20 characters with its sign, so the short prefixes and suffixes
  // used here fit; snprintf would cut a longer name, not overflow.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%lld%s", prefix, static_cast<long long>(n), suffix);
  return buf;
}

double round2(double v) { return std::round(v * 100) / 100; }

// A temporary folder removed when the benchmark ends.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so it needs a string of its own that it may
    // change.
    std::string tmpl = (fs::temp_directory_path() / "brevanto-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Scratch() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Turns a failed open into an exception, which guarded prints; the commands can then use the store
// without a check.
std::unique_ptr<Store> open(const fs::path& p) {
  auto s = OpenStore(p);
  if (!s) throw std::runtime_error(s.error().text);
  return std::move(*s);
}

void must(const Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text);
}

// A plausible home: mostly photos and documents, a few new files, folders and projects.
struct Mix {
  std::mt19937_64 rng{42};
  int Pick(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  Kind PickKind() {
    static const Kind kinds[] = {Kind::Photo,    Kind::Photo,      Kind::Photo,      Kind::Photo,
                                 Kind::Photo,    Kind::Screenshot, Kind::Screenshot, Kind::Document,
                                 Kind::Document, Kind::Document,   Kind::Document,   Kind::Video,
                                 Kind::Audio,    Kind::Archive,    Kind::Installer,  Kind::Code,
                                 Kind::Code,     Kind::Other,      Kind::Other,      Kind::Folder};
    const Kind k = kinds[Pick(20)];
    if (k == Kind::Folder && Pick(3) == 0) return Kind::Project;
    return k;
  }
  const char* PickRoot() {
    static const char* roots[] = {"Downloads", "Downloads", "Desktop",  "Documents", "Documents",
                                  "Documents", "Pictures",  "Pictures", "Videos",    "src"};
    return roots[Pick(10)];
  }
  int64_t PickSize() { return static_cast<int64_t>(std::exp2(8 + (rng() % 2200) / 100.0)); }
  int64_t PickMtime() { return 1'600'000'000 + Pick(100'000'000); }
};

// Stands in for the clock in all store calls here, so that snoozes and days fall the same way in
// every run.
constexpr int64_t kNow = 1'700'000'000;
// 209715200 bytes; the hand-written SQL of singlePassFloor and plainCounts spells the number out
// and must change with it.
constexpr int64_t kLarge = 200LL * 1048576;

// --- sync N -------------------------------------------------------------------------------------

std::vector<Found> makeFound(const fs::path& home, int n) {
  Mix mix;
  std::vector<Found> found;
  found.reserve(n);
  for (int i = 0; i < n; ++i) {
    const fs::path dir = home / numbered("d", i / 1000);
    if (i % 1000 == 0) fs::create_directories(dir);
    const fs::path p = dir / numbered("file-", i, ".bin");
    std::ofstream(p).put('x');
    Found f{p.string(),      mix.PickRoot(), mix.PickKind(), mix.PickSize(),
            mix.PickMtime(), false,          std::nullopt};
    if (IsFolderKind(f.kind)) {
      f.project = ProjectInfo{mix.Pick(500),           f.size, f.size / 3, f.mtime,
                              f.kind == Kind::Project, kNow,   false};
    }
    found.push_back(std::move(f));
  }
  return found;
}

// The bare cost of the writes: one prepared insert per row, then one prepared update per row,
// each loop in one transaction, with the page cache Sync uses.
std::pair<double, double> floors(Store& store, const std::vector<Found>& found) {
  auto conn = StoreTesting::Pool(store).Acquire();
  must((*conn)->Exec("PRAGMA cache_size=-65536"), "cache");  // as Sync has it while writing
  auto start = Clock::now();
  {
    auto tx = sql::Tx::Begin(**conn);
    auto ins = (*conn)->Prepare(
        "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,cloud,project) "
        "VALUES(?,?,?,?,?,?,?,?,?)");
    for (const Found& f : found) {
      std::optional<std::string> project;
      must(ins->BindAll(f.path, f.root, ToString(f.kind), f.size, f.mtime, kNow, int64_t{0},
                        int64_t{0}, project)
               .Exec(),
           "insert");
      ins->Reset();
    }
    must(tx->Commit(), "commit");
  }
  const double insertMs = msSince(start);
  start = Clock::now();
  {
    auto tx = sql::Tx::Begin(**conn);
    auto upd = (*conn)->Prepare(
        "UPDATE items SET size=?, mtime=?, cloud=?, kind=?, root=?, project=? WHERE id=?");
    std::optional<std::string> project;
    for (size_t i = 0; i < found.size(); ++i) {
      const Found& f = found[i];
      must(upd->BindAll(f.size, f.mtime + 1, int64_t{0}, ToString(f.kind), f.root, project,
                        static_cast<int64_t>(i + 1))
               .Exec(),
           "update");
      upd->Reset();
    }
    must(tx->Commit(), "commit");
  }
  return {insertMs, msSince(start)};
}

int syncCommand(const std::vector<std::string>& args) {
  const int n = args.empty() ? 400000 : std::stoi(args[0]);
  Scratch scratch;
  auto start = Clock::now();
  std::vector<Found> found = makeFound(scratch.Path() / "home", n);
  const double setupMs = msSince(start);

  auto store = open(scratch.Path() / "state.db");
  start = Clock::now();
  SyncResult base = store->Sync(found, kNow, false);
  const double baseMs = msSince(start);
  if (!base) throw std::runtime_error("baseline: " + base.error->text);

  start = Clock::now();
  SyncResult same = store->Sync(found, kNow + 3600, true);
  const double sameMs = msSince(start);

  for (Found& f : found) ++f.mtime;
  start = Clock::now();
  SyncResult rescan = store->Sync(found, kNow + 7200, true);
  const double rescanMs = msSince(start);
  if (!rescan || !same) throw std::runtime_error("rescan failed");
  store.reset();

  auto floorStore = open(scratch.Path() / "floor.db");
  const auto [floorInsert, floorUpdate] = floors(*floorStore, found);
  floorStore.reset();

  // The same loops on the table with only the two indexes every database has.
  auto plainStore = open(scratch.Path() / "plain.db");
  {
    auto conn = StoreTesting::Pool(*plainStore).Acquire();
    must((*conn)->Exec("DROP INDEX items_pending_smart; DROP INDEX items_pending_mtime; "
                       "DROP INDEX items_pending_size; DROP INDEX items_new_mtime; "
                       "DROP INDEX items_new_size; DROP INDEX items_hash_status;"),
         "drop");
  }
  const auto [plainInsert, plainUpdate] = floors(*plainStore, found);
  plainStore.reset();

  const auto ms = [](std::chrono::microseconds us) { return round2(us.count() / 1000.0); };
  nlohmann::ordered_json j;
  j["bench"] = "sync";
  j["n"] = n;
  j["baseline_ms"] = round2(baseMs);
  j["baseline_floor_ms"] = round2(floorInsert);
  j["baseline_ratio"] = round2(baseMs / floorInsert);
  j["baseline_lock_ms"] = ms(base.writeLockHeld);
  j["rescan_ms"] = round2(rescanMs);
  j["rescan_floor_ms"] = round2(floorUpdate);
  j["rescan_ratio"] = round2(rescanMs / floorUpdate);
  j["rescan_lock_ms"] = ms(rescan.writeLockHeld);
  j["rescan_unchanged_ms"] = round2(sameMs);
  j["rescan_unchanged_lock_ms"] = ms(same.writeLockHeld);
  j["floor_insert_two_indexes_ms"] = round2(plainInsert);
  j["floor_update_two_indexes_ms"] = round2(plainUpdate);
  j["files_setup_ms"] = round2(setupMs);
  j["peak_rss_mb"] = PeakRSSBytes() / 1048576;
  std::cout << j.dump() << std::endl;
  return 0;
}

// --- status N and queue N ------------------------------------------------------------------------

// N pending items, 2% of them decided, a few snoozed, new and duplicated, and a year of ledger.
void fillItems(Store& store, int n) {
  Mix mix;
  auto conn = StoreTesting::Pool(store).Acquire();
  auto tx = sql::Tx::Begin(**conn);
  auto ins = (*conn)->Prepare(
      "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,status,snooze_until,hash) "
      "VALUES(?,?,?,?,?,?,?,?,?,?)");
  const int total = n + n / 50;
  for (int i = 0; i < total; ++i) {
    const bool decided = i >= n;
    std::optional<std::string> hash;
    if (mix.Pick(3) == 0) hash = numbered("h", mix.Pick(n / 2 + 1));
    const Status status = decided ? (mix.Pick(2) ? Status::Binned : Status::Kept) : Status::Pending;
    must(ins->BindAll(numbered("/home/u/f", i), mix.PickRoot(), ToString(mix.PickKind()),
                      mix.PickSize(), mix.PickMtime(), kNow - 86400, int64_t{mix.Pick(50) == 0},
                      ToString(status),
                      int64_t{mix.Pick(100) == 0 ? kNow + 3600 * (1 + mix.Pick(72)) : 0}, hash)
             .Exec(),
         "fill");
    ins->Reset();
  }
  auto daily = (*conn)->Prepare(
      "INSERT OR IGNORE INTO daily(day,action,kind,count,bytes) VALUES(?,?,?,?,?)");
  for (int d = 0; d < 365; ++d) {
    const std::string day = LocalDay(FromUnixSeconds(kNow - int64_t{86400} * d));
    for (const Outcome action : {Outcome::Kept, Outcome::Binned, Outcome::Filed}) {
      must(daily
               ->BindAll(day, ToString(action), ToString(mix.PickKind()), int64_t{1 + mix.Pick(9)},
                         mix.PickSize())
               .Exec(),
           "daily");
      daily->Reset();
    }
  }
  must(tx->Commit(), "commit");
}

double status(Store& store, int64_t now) {
  const auto start = Clock::now();
  auto t = store.Totals(FromUnixSeconds(now));
  auto c = store.Counts(kLarge, true, now);
  auto b = store.BinTotals();
  if (!t || !c || !b) throw std::runtime_error("status failed");
  return msSince(start);
}

// Takes a copy, so the caller's order survives the sort. With an even count it returns the upper
// of the two middle values: 1, 2, 3, 4 gives 3. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One SELECT that counts all 13 decks in one pass: the floor of a status after a change. As
// written, the planner reads the pending rows through the (status, kind) index; with
// "NOT INDEXED" it reads the table from start to end.
double singlePassFloor(Store& store, const char* access) {
  auto conn = StoreTesting::Pool(store).Acquire();
  auto stmt = (*conn)->Prepare(
      std::string(
          "SELECT SUM(is_new=1), COUNT(*), SUM(kind='screenshot'), SUM(kind='photo'), "
          "SUM(kind='document'), SUM(root='Downloads'), SUM(root='Desktop'), SUM(kind='folder'), "
          "SUM(kind IN ('installer','archive')), SUM(kind IN ('video','audio')), "
          "SUM(kind IN ('project','code')), SUM(size >= 209715200), SUM(hash IS NOT NULL AND hash "
          "IN "
          "(SELECT hash FROM items WHERE hash IS NOT NULL AND status<>'binned' GROUP BY hash "
          "HAVING "
          "COUNT(*)>1)) FROM items") +
      access + " WHERE status='pending' AND snooze_until<=?");
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    stmt->Bind(1, kNow);
    if (!*stmt->Step()) throw std::runtime_error("floor");
    stmt->Reset();
    runs.push_back(msSince(start));
  }
  return median(runs);
}

// The 13 counts as 13 statements, as written plainly.
double plainCounts(Store& store) {
  auto conn = StoreTesting::Pool(store).Acquire();
  const auto start = Clock::now();
  for (const std::string& cond :
       {std::string("is_new=1"), std::string("1=1"), std::string("kind='screenshot'"),
        std::string("kind='photo'"), std::string("kind='document'"),
        std::string("root='Downloads'"), std::string("root='Desktop'"),
        std::string("kind='folder'"), std::string("kind IN ('installer','archive')"),
        std::string("kind IN ('video','audio')"), std::string("kind IN ('project','code')"),
        std::string("size >= 209715200"),
        std::string("hash IS NOT NULL AND hash IN (SELECT hash FROM items WHERE hash IS NOT NULL "
                    "AND status<>'binned' GROUP BY hash HAVING COUNT(*)>1)")}) {
    auto stmt = (*conn)->Prepare(
        "SELECT COUNT(*) FROM items WHERE status='pending' AND snooze_until<=? AND (" + cond + ")");
    stmt->Bind(1, kNow);
    (void)*stmt->Step();
  }
  return msSince(start);
}

int statusCommand(const std::vector<std::string>& args) {
  const int n = args.empty() ? 400000 : std::stoi(args[0]);
  Scratch scratch;
  {
    // The block closes the store after filling it, so the reopened one starts without pages or
    // counts in its own memory. The operating system may still hold the file's pages, so cold does
    // not mean read from disk.
    auto store = open(scratch.Path() / "state.db");
    fillItems(*store, n);
  }
  auto store = open(scratch.Path() / "state.db");  // nothing cached
  const double cold = status(*store, kNow);
  std::vector<double> warm;
  // The clock moves on one second per call, as it would for a phone that keeps asking. The 200
  // calls end before the first snooze does, at kNow + 3600, so the right counts stay the same
  // throughout.
  for (int i = 0; i < 200; ++i) warm.push_back(status(*store, kNow + i));
  std::vector<double> changed;
  auto page = store->Queue({.sort = "smart", .limit = 10, .largeBytes = kLarge, .now = kNow});
  // Each decision takes another item off the pending rows, and the status after it has to reflect
  // that. Only the status is timed, not the decision.
  for (size_t i = 0; i < 5 && i < page->size(); ++i) {
    must(store->Decide(Outcome::Kept, "", "", kNow, (*page)[i]), "decide");
    changed.push_back(status(*store, kNow));
  }
  // Measured after the decisions, so the floors read the same rows as the last status did.
  const double floor = singlePassFloor(*store, "");
  const double tableFloor = singlePassFloor(*store, " NOT INDEXED");
  const double plain = plainCounts(*store);

  nlohmann::ordered_json j;
  j["bench"] = "status";
  j["n"] = n;
  j["cold_ms"] = round2(cold);
  j["unchanged_ms"] = round2(median(warm));
  j["unchanged_max_ms"] = round2(*std::max_element(warm.begin(), warm.end()));
  j["after_change_ms"] = round2(median(changed));
  j["single_pass_floor_ms"] = round2(floor);
  j["after_change_ratio"] = round2(median(changed) / floor);
  j["single_pass_table_floor_ms"] = round2(tableFloor);
  j["after_change_table_ratio"] = round2(median(changed) / tableFloor);
  j["thirteen_statements_ms"] = round2(plain);
  j["peak_rss_mb"] = PeakRSSBytes() / 1048576;
  std::cout << j.dump() << std::endl;
  return 0;
}

int queueCommand(const std::vector<std::string>& args) {
  const int n = args.empty() ? 400000 : std::stoi(args[0]);
  Scratch scratch;
  {
    auto store = open(scratch.Path() / "state.db");
    fillItems(*store, n);
  }
  auto store = open(scratch.Path() / "state.db");

  // A bare scan that reads every row of the table.
  double scan;
  {
    auto conn = StoreTesting::Pool(*store).Acquire();
    auto stmt = (*conn)->Prepare("SELECT COUNT(*) FROM items NOT INDEXED WHERE mtime>=0");
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      (void)*stmt->Step();
      stmt->Reset();
      runs.push_back(msSince(start));
    }
    scan = median(runs);
  }

  // A record of figures; clang-tidy 14 takes its implicit members for functions that may throw.
  struct Pass {  // NOLINT(bugprone-exception-escape)
    nlohmann::ordered_json pages;
    double bigMax = 0, otherMaxRatio = 0;
    std::string bigWorst, otherWorst;
  };
  const auto run = [&]() {
    Pass p;
    for (const std::string& deck : DeckNames()) {
      for (const char* sort : {"smart", "newest", "oldest", "largest"}) {
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) {
          const auto start = Clock::now();
          auto page = store->Queue(
              {.deck = deck, .sort = sort, .limit = 8, .largeBytes = kLarge, .now = kNow});
          runs.push_back(msSince(start));
          if (!page) throw std::runtime_error(page.error().text);
        }
        const double ms = median(runs);
        const std::string name = deck + "/" + sort;
        p.pages[name] = round2(ms);
        if (deck == "all" || deck == "new") {
          if (ms > p.bigMax) p.bigMax = ms, p.bigWorst = name;
        } else if (ms / scan > p.otherMaxRatio) {
          p.otherMaxRatio = ms / scan, p.otherWorst = name;
        }
      }
    }
    return p;
  };
  // Before any status answer nothing is known about the decks' sizes; the phone asks for the
  // status (and so the counts) before its first page.
  const Pass cold = run();
  if (!store->Counts(kLarge, true, kNow)) throw std::runtime_error("counts");
  const Pass warm = run();

  nlohmann::ordered_json j;
  j["bench"] = "queue";
  j["n"] = n;
  j["full_scan_floor_ms"] = round2(scan);
  j["all_new_max_ms"] = round2(warm.bigMax);
  j["all_new_worst"] = warm.bigWorst;
  j["other_max_ratio"] = round2(warm.otherMaxRatio);
  j["other_worst"] = warm.otherWorst;
  j["before_counts_all_new_max_ms"] = round2(cold.bigMax);
  j["before_counts_other_max_ratio"] = round2(cold.otherMaxRatio);
  j["before_counts_other_worst"] = cold.otherWorst;
  j["pages_ms"] = warm.pages;
  j["before_counts_pages_ms"] = cold.pages;
  std::cout << j.dump() << std::endl;
  return 0;
}

// Catching here lets the stack unwind through the command, so its Scratch removes the temporary
// folder even after a failure. The message goes to stderr, which keeps stdout for the JSON line.
int guarded(int (*fn)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  try {
    return fn(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brevanto-bench: %s\n", e.what());
    return 1;
  }
}

}  // namespace

BREVANTO_BENCH_COMMAND("sync", "N", [](const auto& a) { return guarded(syncCommand, a); });
BREVANTO_BENCH_COMMAND("status", "N", [](const auto& a) { return guarded(statusCommand, a); });
BREVANTO_BENCH_COMMAND("queue", "N", [](const auto& a) { return guarded(queueCommand, a); });

}  // namespace brevanto::bench
