// Killing the program at random moments while it writes: a scan's synchronisation, and a decision
// that moves a large file across volumes. After each kill the next start must find a database
// that opens and checks whole, every file whole in exactly one place, and a Bin whose list in the
// store is what its folder holds.
//
// The work runs in a forked child that is sent SIGKILL at a moment drawn from a seeded generator
// within the time the same work takes when left alone; the seed is printed so a failing round can
// be replayed (BREVANTO_CRASH_SEED, and BREVANTO_CRASH_ROUNDS for more rounds).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "config/config.h"
#include "files/mover.h"
#include "files/mover_testing.h"
#include "sorting/sorter.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/other_volume.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::OtherVolumeDir;
using testkit::TempDir;

constexpr int64_t kNow = 1714551630;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const std::string v = EnvText(name);
  return v.empty() ? fallback : std::strtoull(v.c_str(), nullptr, 10);
}

std::unique_ptr<Store> openStore(const fs::path& db) {
  auto s = OpenStore(db);
  if (!s) {
    ADD_FAILURE() << "the database does not open: " << s.error().text;
    return nullptr;
  }
  return std::move(*s);
}

std::string integrity(Store& store) {
  auto conn = StoreTesting::Pool(store).Acquire();
  auto stmt = (*conn)->Prepare("PRAGMA integrity_check");
  if (!stmt) return stmt.error().text;
  auto row = stmt->Step();
  if (!row || !*row) return "no answer";
  return stmt->Text(0);
}

std::set<std::string> storedPaths(Store& store) {
  std::set<std::string> paths;
  auto conn = StoreTesting::Pool(store).Acquire();
  auto stmt = (*conn)->Prepare("SELECT path FROM items");
  if (!stmt) return paths;
  while (true) {
    auto row = stmt->Step();
    if (!row || !*row) break;
    paths.insert(stmt->Text(0));
  }
  return paths;
}

// Runs `work` in a child process and sends it SIGKILL after `after` (never, when negative).
// Returns how long the child lived and whether it was killed before it finished.
struct Ending {
  std::chrono::microseconds lived{0};
  bool killed = false;
  bool failed = false;  // finished with a failure of its own
};

template <class Work>
Ending runChild(Work work, std::chrono::microseconds after) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (child == 0) _exit(work() ? 0 : 1);
  if (after >= 0us) {
    std::this_thread::sleep_for(after);
    kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Ending e;
  e.lived = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  e.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  e.failed = WIFEXITED(status) && WEXITSTATUS(status) != 0;
  return e;
}

class CrashTest : public ::testing::Test {
 protected:
  CrashTest() : seed_(envNumber("BREVANTO_CRASH_SEED", std::random_device{}())), rng_(seed_) {
    RecordProperty("seed", std::to_string(seed_));
    std::cout << "crash seed " << seed_ << "\n";
  }

  // A moment in [0, 0.9 × span), span being the shortest the work took when left alone, so
  // nearly every kill lands inside the work.
  std::chrono::microseconds killMoment(std::chrono::microseconds span) {
    std::uniform_int_distribution<int64_t> d(0, span.count() * 9 / 10);
    return std::chrono::microseconds(d(rng_));
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
};

Found found(const fs::path& p, int64_t mtime) {
  Found f;
  f.path = p.string();
  f.root = "Other";
  f.kind = Kind::Other;
  f.size = 1;
  f.mtime = mtime;
  return f;
}

TEST_F(CrashTest, AScanKilledWhileItIsStoredLeavesTheOldRowsOrTheNewOnes) {
  TempDir dir;
  // The scan replaces half of the stored rows with rows for other files, so each half tells
  // whether the synchronisation is in.
  constexpr int kFiles = 3000;
  std::vector<Found> before, after;
  for (int i = 0; i < kFiles + kFiles / 2; ++i) {
    const fs::path p = dir.AddFile(fs::path("files") / ("f" + std::to_string(i) + ".txt"), "x");
    if (i < kFiles) before.push_back(found(p, 1));
    if (i >= kFiles / 2) after.push_back(found(p, 2));
  }
  const auto paths = [](const std::vector<Found>& fs) {
    std::set<std::string> out;
    for (const Found& f : fs) out.insert(f.path);
    return out;
  };
  const std::set<std::string> oldRows = paths(before), newRows = paths(after);

  const auto round = [&](std::chrono::microseconds killAfter) {
    const fs::path db = dir / "state.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    {
      auto store = openStore(db);
      if (!store) return Ending{};
      EXPECT_TRUE(store->Sync(before, kNow, false));
    }
    const Ending e = runChild(
        [&] {
          auto s = OpenStore(db);
          return s && (*s)->Sync(after, kNow + 60, true);
        },
        killAfter);
    auto store = openStore(db);
    if (!store) return e;
    EXPECT_EQ(integrity(*store), "ok");
    const auto rows = storedPaths(*store);
    EXPECT_TRUE(rows == oldRows || rows == newRows)
        << rows.size() << " rows, neither the scan before nor the one after";
    if (!e.killed) {
      EXPECT_FALSE(e.failed);
      EXPECT_EQ(rows, newRows);
    }
    return e;
  };

  const Ending whole = round(-1us), again = round(-1us);
  ASSERT_FALSE(whole.killed || again.killed);
  const auto span = std::min(whole.lived, again.lived);
  const int rounds = static_cast<int>(envNumber("BREVANTO_CRASH_ROUNDS", 6));
  int killed = 0;
  for (int i = 0; i < rounds && !HasFailure(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    killed += round(killMoment(span)).killed ? 1 : 0;
  }
  std::cout << killed << " of " << rounds << " scans killed, " << span.count() / 1000
            << " ms when left alone\n";
  EXPECT_GT(killed, 0) << "no round was cut short";
}

// Every regular file below `root`, by path, skipping the move log.
std::vector<fs::path> filesBelow(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (it->path().filename() == "_moved.csv") continue;
    out.push_back(it->path());
  }
  return out;
}

TEST_F(CrashTest, ADecisionKilledMidMoveLeavesTheFileWholeInOnePlaceAndTheBinListTrue) {
  OtherVolumeDir probe;
  {
    TempDir here;
    if (!probe.UsableAgainst(here.Path())) GTEST_SKIP() << "no second volume in /dev/shm";
  }
  // Large enough that the copy across volumes takes a while, small enough for a few rounds.
  constexpr size_t kSize = size_t{32} << 20;
  const std::string dest = "Documents/Filed";

  // One round: a fresh home folder and a big file on the other volume, binned (or filed) by a
  // child that is killed after killAfter; then the checks a restart must pass.
  const auto round = [&](bool bin, char fill, std::chrono::microseconds killAfter) {
    TempDir dir;
    OtherVolumeDir other;
    const fs::path home = dir.AddDir("home");
    const fs::path data = dir.AddDir("data");
    const fs::path binDir = home / "Brevanto Bin";
    const fs::path db = data / "state.db";
    const fs::path original = other / "Downloads" / "big.bin";
    fs::create_directories(original.parent_path());
    std::string content(kSize, fill);
    content.replace(0, 16, "head of the file");
    content.replace(kSize - 16, 16, "tail of the file");
    std::ofstream(original, std::ios::binary) << content;

    ConfigData cd;
    cd.home = home;
    cd.dataDir = data;
    cd.settings.roots = {other.Path().string()};
    auto cfg = std::make_shared<Config>(data / "config.json", cd);

    int64_t id = 0;
    {
      auto store = openStore(db);
      if (!store) return Ending{};
      Found f = found(original, 1);
      f.size = static_cast<int64_t>(kSize);
      EXPECT_TRUE(store->Sync({f}, kNow, false));
      QueueQuery q;
      q.now = kNow;
      auto page = store->Queue(q);
      if (!page || page->size() != 1) {
        ADD_FAILURE() << "the file is not in the queue";
        return Ending{};
      }
      id = page->front().id;
    }

    const Ending e = runChild(
        [&] {
          auto s = OpenStore(db);
          if (!s) return false;
          Mover mover(home, binDir);
          Sorter sorter(**s, mover, cfg, [] { return FromUnixSeconds(kNow + 60); });
          return static_cast<bool>(
              sorter.Decide(id, bin ? Decision::Bin : Decision::File, bin ? "" : dest));
        },
        killAfter);

    // The next start, as the agent makes it: the Mover clears what the move left, the store
    // opens, and the Sorter records a binning the store never heard of.
    Mover restarted(home, binDir);
    auto store = openStore(db);
    if (!store) return e;
    EXPECT_EQ(integrity(*store), "ok");
    Sorter(*store, restarted, cfg, [] { return FromUnixSeconds(kNow + 120); }).RecordStrays();

    std::vector<fs::path> files = filesBelow(home);
    for (const fs::path& p : filesBelow(other.Path())) files.push_back(p);
    EXPECT_EQ(files.size(), 1u) << "the file is in " << files.size() << " places (or pieces)";
    for (const fs::path& p : files) {
      SCOPED_TRACE(p.string());
      const bool allowed =
          p == original || p.parent_path() == binDir || p.parent_path() == home / dest;
      EXPECT_TRUE(allowed) << "a file where none belongs";
      EXPECT_TRUE(testkit::ReadFile(p) == content) << "not whole";
    }

    std::set<fs::path> listed, inFolder;
    auto entries = store->BinEntries(100);
    EXPECT_TRUE(entries);
    if (entries) {
      for (const Action& a : *entries) listed.insert(a.toPath);
    }
    std::error_code ec;
    for (fs::directory_iterator it(binDir, ec), end; it != end; it.increment(ec)) {
      if (it->path().filename() != "_moved.csv") inFolder.insert(it->path());
    }
    EXPECT_EQ(listed, inFolder) << "the Bin list and the Bin folder differ";

    // What the store says of the item matches where the file is.
    auto item = store->Get(id);
    if (files.size() == 1 && files[0] == original && item) {
      EXPECT_EQ(item->status, Status::Pending);
    }
    if (!e.killed) {
      EXPECT_FALSE(e.failed);
      EXPECT_TRUE(item && item->status == (bin ? Status::Binned : Status::Filed))
          << "the decision that finished is not recorded";
    }
    return e;
  };

  const Ending wholeBin = round(true, 'b', -1us);
  const Ending wholeFile = round(false, 'f', -1us);
  ASSERT_FALSE(wholeBin.killed || wholeFile.killed);
  const int rounds = static_cast<int>(envNumber("BREVANTO_CRASH_ROUNDS", 6));
  int killed = 0;
  for (int i = 0; i < rounds && !HasFailure(); ++i) {
    const bool bin = i % 2 == 0;
    SCOPED_TRACE(std::string("round ") + std::to_string(i) + (bin ? " (bin)" : " (file)"));
    const auto moment = killMoment(std::min(wholeBin.lived, wholeFile.lived));
    killed += round(bin, static_cast<char>('a' + i % 26), moment).killed ? 1 : 0;
  }
  std::cout << killed << " of " << rounds << " moves killed, " << wholeBin.lived.count() / 1000
            << " ms to bin and " << wholeFile.lived.count() / 1000
            << " ms to file when left alone\n";
  EXPECT_GT(killed, 0) << "no round was cut short";
}

// Where one move on one volume is cut off: just before the rename, after it but before the move
// log has it, after the log but before the move's own record is removed, and after the Mover has
// answered but before the store has the result.
enum class Cut { BeforeRename, Moved, Logged, Returned };
enum class Op { Bin, File, UndoBin, RestoreBin, UndoFile };

TEST(CrashPoints, AMoveCutOffAtAnyPointLeavesTheStoreTheBinAndTheDiskInAgreementAfterARestart) {
  const std::string dest = "Documents/Filed";
  const auto round = [&](Op op, Cut cut) {
    TempDir dir;
    const fs::path home = dir.AddDir("home");
    const fs::path data = dir.AddDir("data");
    const fs::path binDir = home / "Brevanto Bin";
    const fs::path db = data / "state.db";
    const fs::path original = dir.AddFile("home/Downloads/report, final.pdf", "the report");
    ConfigData cd;
    cd.home = home;
    cd.dataDir = data;
    cd.settings.roots = {(home / "Downloads").string()};
    auto cfg = std::make_shared<Config>(data / "config.json", cd);
    const auto clock = [] { return FromUnixSeconds(kNow + 60); };

    int64_t id = 0;
    std::optional<Action> decided;
    {
      auto store = openStore(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Sync({found(original, 1)}, kNow, false));
      auto item = store->PendingAt(original.string());
      ASSERT_TRUE(item);
      id = item->id;
      if (op == Op::UndoBin || op == Op::RestoreBin || op == Op::UndoFile) {
        Mover mover(home, binDir);
        Sorter sorter(*store, mover, cfg, clock);
        const bool file = op == Op::UndoFile;
        ASSERT_TRUE(sorter.Decide(id, file ? Decision::File : Decision::Bin, file ? dest : ""));
        auto last = store->LastAction();
        ASSERT_TRUE(last);
        decided = *last;
      }
    }

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto s = OpenStore(db);
      if (!s) _exit(1);
      Mover mover(home, binDir);
      Sorter sorter(**s, mover, cfg, clock);
      MoverTesting::SetBeforeMove(mover, [&](const fs::path&) {
        if (cut == Cut::BeforeRename) _exit(3);
      });
      MoverTesting::SetAfterMove(mover, [&](MoveStage when) {
        if ((cut == Cut::Moved && when == MoveStage::Moved) ||
            (cut == Cut::Logged && when == MoveStage::Logged)) {
          _exit(3);
        }
      });
      if (cut == Cut::Returned) {
        // The Mover's part done, the store's not.
        switch (op) {
          case Op::Bin:
            _exit(mover.ToBin(original) ? 3 : 1);
          case Op::File:
            _exit(mover.File(original, dest) ? 3 : 1);
          default:
            _exit(mover.Restore(decided->toPath, decided->fromPath, decided->placed) ? 3 : 1);
        }
      }
      switch (op) {
        case Op::Bin:
          (void)sorter.Decide(id, Decision::Bin, "");
          break;
        case Op::File:
          (void)sorter.Decide(id, Decision::File, dest);
          break;
        case Op::UndoBin:
        case Op::UndoFile:
          (void)sorter.Undo();
          break;
        case Op::RestoreBin:
          (void)sorter.Restore(decided->id);
          break;
      }
      _exit(2);  // the cut was never reached
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
        << "the child did not stop at the cut (status " << status << ")";

    // The next start, as the agent makes it.
    Mover restarted(home, binDir);
    auto store = openStore(db);
    ASSERT_TRUE(store);
    Sorter(*store, restarted, cfg, [] { return FromUnixSeconds(kNow + 120); }).RecordStrays();

    std::vector<fs::path> files;
    std::set<fs::path> inBin;
    for (const fs::path& p : filesBelow(home)) {
      if (p.filename().native().starts_with(".moving-")) {
        ADD_FAILURE() << "a move's record is left: " << p;
        continue;
      }
      files.push_back(p);
      if (p.parent_path() == binDir) inBin.insert(p);
    }
    ASSERT_EQ(files.size(), 1u) << "the file is in " << files.size() << " places";
    const fs::path at = files[0];
    EXPECT_EQ(testkit::ReadFile(at), "the report");

    std::set<fs::path> listed;
    auto entries = store->BinEntries(100);
    ASSERT_TRUE(entries);
    for (const Action& a : *entries) listed.insert(a.toPath);
    EXPECT_EQ(listed, inBin) << "the Bin list and the Bin folder differ";
    EXPECT_EQ(store->BinTotals()->count, static_cast<int64_t>(inBin.size()));

    auto item = store->Get(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, at.string()) << "the store has the item elsewhere";
    const Status want = at == original                    ? Status::Pending
                        : at.parent_path() == binDir      ? Status::Binned
                        : at.parent_path() == home / dest ? Status::Filed
                                                          : Status::Kept;
    EXPECT_EQ(item->status, want) << "at " << at;
  };

  const struct {
    const char* name;
    Op op;
  } ops[] = {{"bin", Op::Bin},
             {"file", Op::File},
             {"undo of a binning", Op::UndoBin},
             {"restore from the Bin", Op::RestoreBin},
             {"undo of a filing", Op::UndoFile}};
  const struct {
    const char* name;
    Cut cut;
  } cuts[] = {{"before the rename", Cut::BeforeRename},
              {"before the log record", Cut::Moved},
              {"before the move's record goes", Cut::Logged},
              {"before the store has it", Cut::Returned}};
  for (const auto& o : ops) {
    for (const auto& c : cuts) {
      // Undo and restore run no hook before their rename.
      if (c.cut == Cut::BeforeRename && o.op != Op::Bin && o.op != Op::File) continue;
      SCOPED_TRACE(std::string(o.name) + ", cut off " + c.name);
      round(o.op, c.cut);
    }
  }
}

TEST(StrayBinEntries, ABinningOrRestoreCutOffBeforeItsRecordIsRecordedAtTheNextStart) {
  TempDir dir;
  const fs::path home = dir.AddDir("home");
  const fs::path data = dir.AddDir("data");
  const fs::path original = dir.AddFile("home/Downloads/a, b.txt", "contents");
  dir.AddFile("home/Downloads/kept.txt", "kept");
  ConfigData cd;
  cd.home = home;
  cd.dataDir = data;
  cd.settings.roots = {(home / "Downloads").string()};
  auto cfg = std::make_shared<Config>(data / "config.json", cd);
  auto store = openStore(data / "state.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      store->Sync({found(original, 1), found(home / "Downloads" / "kept.txt", 1)}, kNow, false));
  auto item = store->PendingAt(original.string());
  ASSERT_TRUE(item);

  // The state a stop between the move and its record leaves: the file in the Bin and logged,
  // the item still pending. A stray that no log record explains stays as it is.
  Mover mover(home, home / "Brevanto Bin");
  auto moved = mover.ToBin(original);
  ASSERT_TRUE(moved) << moved.error().text;
  dir.AddFile("home/Brevanto Bin/unknown.txt", "?");
  Sorter sorter(*store, mover, cfg, [] { return FromUnixSeconds(kNow + 60); });
  sorter.RecordStrays();

  auto entries = store->BinEntries(10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().toPath, moved->path.string());
  EXPECT_EQ(entries->front().fromPath, original.string());
  EXPECT_EQ(store->Get(item->id)->status, Status::Binned);
  sorter.RecordStrays();  // a second start finds nothing more to record
  EXPECT_EQ(store->BinEntries(10)->size(), 1u);
  // It is an ordinary binning: undo puts the file back.
  auto undone = sorter.Undo();
  ASSERT_TRUE(undone) << undone.error().text;
  EXPECT_EQ(testkit::ReadFile(original), "contents");
  EXPECT_EQ(store->Get(item->id)->status, Status::Pending);

  // A restore cut off the same way: the file back at its place, the Bin list still naming it.
  ASSERT_TRUE(sorter.Decide(item->id, Decision::Bin, ""));
  auto binned = store->BinEntries(10);
  ASSERT_TRUE(binned && binned->size() == 1u);
  ASSERT_TRUE(mover.Restore(binned->front().toPath, original));
  sorter.RecordStrays();
  EXPECT_TRUE(store->BinEntries(10)->empty()) << "the Bin lists a file that is back in place";
  EXPECT_EQ(store->Get(item->id)->status, Status::Pending);
  EXPECT_EQ(testkit::ReadFile(original), "contents");
}

}  // namespace
}  // namespace brevanto
