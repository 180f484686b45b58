// Reading folders on several threads must not change a single record: these tests walk one
// generated home on one thread and on several, and compare the records field by field.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/folder_reader.h"
#include "discovery/projects.h"
#include "discovery/scan_fixture.h"
#include "discovery/scanner.h"
#include "platform/path_utf8.h"
#include "support/links.h"
#include "support/scale.h"
#include "support/special_files.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::AddSized;
using testkit::TempDir;
using testkit::U8Path;
using testkit::U8Text;

constexpr int64_t kNow = 1'750'000'000;

// Wine lists a folder a hundred times slower than Linux does: on Windows the generated folders
// are two levels shallower (the deep chain below still passes the depth limit), so that the many
// walks of one test take seconds there too.
constexpr int kLevelsLess = testkit::SizeForThisSystem(0, 2);

// A deterministic home shaped like the real thing, small enough for a unit test: nested folders
// past the depth limit, code projects with dependency trees, loose folders of photos and of mixed
// files in Downloads and on the Desktop, packages and app bundles, hidden, junk and lock names,
// links, a pipe, a name that is not UTF-8, and the Bin.
class Home {
 public:
  Home() {
    build("Documents", 0, 6 - kLevelsLess);
    build("Downloads", 0, 5 - kLevelsLess);
    build("Desktop", 0, 4 - kLevelsLess);
    build("Pictures", 0, 4 - kLevelsLess);
    build("code", 0, 5 - kLevelsLess);
    for (int i = 0; i < 6; ++i) project("code/proj" + std::to_string(i));
    project("Downloads/tool");
    std::string deep = "Documents/deep";
    for (int i = 1; i <= 14; ++i) {
      deep += "/d" + std::to_string(i);
      file(deep + "/level" + std::to_string(i) + ".txt");
    }
    file("Brevanto Bin/binned.jpg");
    file("Documents/brevanto bin/also-binned.txt");
    testkit::MakeLinkWherePossible(dir_ / "Documents", dir_ / "Desktop/docs-link");
    testkit::MakeLinkWherePossible(dir_ / "Documents/deep/d1/level1.txt",
                                   dir_ / "Desktop/file-link.txt");
    testkit::MakePipe(dir_ / "Downloads/pipe");
    if (testkit::kNamesAreBytes) file(std::string("Documents/bad-\xff-name.txt"));
  }

  const TempDir& Dir() const { return dir_; }

  std::vector<std::string> Roots() const {
    // The home itself last: every other root lies inside it and is walked once, under its own
    // label; Downloads twice is walked once.
    return {Text("Desktop"), Text("Downloads"),  Text("Documents"),  Text("Pictures"),
            Text("code"),    Text("Downloads/"), U8Text(dir_.Path())};
  }

  // The path of `rel` in the home, as the walk writes it.
  std::string Text(std::string_view rel) const { return testkit::PathText(dir_, rel); }

 private:
  void file(const std::string& rel) {
    AddSized(dir_, rel, rng_() % 50000, kNow - static_cast<int64_t>(rng_() % 90'000'000));
  }

  void project(const std::string& rel) {
    file(rel + "/package.json");
    file(rel + "/src/index.js");
    if (rng_() % 2 == 0) file(rel + "/.git/HEAD");
    for (int m = 0; m < 6; ++m) {
      const std::string mod = rel + "/node_modules/m" + std::to_string(m);
      for (int f = 0; f < 12; ++f) file(mod + "/lib/f" + std::to_string(f) + ".js");
    }
  }

  void build(const std::string& rel, int depth, int maxDepth) {
    static const char* const kNames[] = {"IMG_%d.jpg",    "Screenshot %d.png", "notes %d.txt",
                                         "report %d.pdf", "setup-%d.exe",      "backup-%d.zip",
                                         "clip%d.mp4",    "song%d.mp3",        "script%d.py",
                                         ".hidden%d",     "~$lock%d.docx",     "data%d.csv"};
    const int files = static_cast<int>(rng_() % 14);
    for (int i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, kNames[rng_() % std::size(kNames)],
                    static_cast<int>(rng_() % 100000));
      file(rel + "/" + name);
    }
    if (rng_() % 5 == 0) file(rel + "/desktop.ini");
    if (rng_() % 5 == 0) file(rel + "/Thumbs.db");
    if (rng_() % 9 == 0) file(rel + "/Deck" + std::to_string(depth) + ".key/Data/one.png");
    if (rng_() % 9 == 0) file(rel + "/Tool" + std::to_string(depth) + ".app/Contents/bin");
    if (rng_() % 11 == 0) file(rel + "/node_modules/x/index.js");
    if (rng_() % 11 == 0) file(rel + "/Lib.photoslibrary/db");
    if (depth >= maxDepth) return;
    const int subfolders = depth == 0 ? 6 : static_cast<int>(rng_() % 4);
    for (int i = 0; i < subfolders; ++i) {
      build(rel + "/f" + std::to_string(depth) + "-" + std::to_string(i), depth + 1, maxDepth);
    }
  }

  TempDir dir_;
  std::mt19937_64 rng_{7};
};

struct Walked {
  std::vector<Found> found;
  int64_t files = 0;
  std::string root;
};

Walked walk(const Home& home, int threads, int64_t limit,
            const std::map<std::string, ProjectInfo>& known = {}) {
  Progress progress;
  Scanner s;
  s.roots = home.Roots();
  s.bin = home.Text("Brevanto Bin");
  s.known = known;
  s.progress = &progress;
  s.limit = limit;
  s.now = FromUnixSeconds(kNow);
  s.threads = threads;
  Walked w;
  w.found = s.Scan();
  w.files = progress.files.load();
  w.root = progress.Root();
  return w;
}

// Compares every field of every record, saying where the first difference is.
void expectSameRecords(const std::vector<Found>& want, const std::vector<Found>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + " " + want[i].path);
    EXPECT_EQ(want[i].path, got[i].path);
    EXPECT_EQ(want[i].root, got[i].root);
    EXPECT_EQ(want[i].kind, got[i].kind);
    EXPECT_EQ(want[i].size, got[i].size);
    EXPECT_EQ(want[i].mtime, got[i].mtime);
    EXPECT_EQ(want[i].cloud, got[i].cloud);
    EXPECT_EQ(want[i].project, got[i].project);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ParallelScanTest, SeveralReadersGiveTheRecordsOfOneAtEveryLimit) {
  const Home home;
  const Walked whole = walk(home, 1, 0);
  // The tree holds every kind of record the walk makes, or the comparison proves little.
  ASSERT_GT(whole.found.size(), kLevelsLess == 0 ? 500u : 300u);
  std::set<Kind> kinds;
  for (const Found& f : whole.found) kinds.insert(f.kind);
  for (const Kind k : {Kind::Project, Kind::Folder, Kind::Document, Kind::Installer, Kind::Photo}) {
    EXPECT_EQ(kinds.count(k), 1u) << ToString(k);
  }
  // A measurement from an earlier scan, fresh enough to be reused.
  std::map<std::string, ProjectInfo> known;
  known[home.Text("code/proj2")] = ProjectInfo{1, 2, 0, 3, false, kNow - 60, false};

  const auto all = static_cast<int64_t>(whole.found.size());
  for (const int64_t limit : {int64_t{0}, int64_t{1}, int64_t{37}, all / 2, all - 1}) {
    const Walked one = walk(home, 1, limit, known);
    for (const int threads : {2, 4}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", threads " + std::to_string(threads));
      const Walked many = walk(home, threads, limit, known);
      expectSameRecords(one.found, many.found);
      EXPECT_EQ(one.files, many.files);
      EXPECT_EQ(one.root, many.root);
    }
  }
}

TEST(ParallelScanTest, AStoppedWalkEndsEarlyWithAPrefixOfTheRecords) {
  const Home home;
  const Walked whole = walk(home, 1, 0);

  std::stop_source before;
  before.request_stop();
  Scanner s;
  s.roots = home.Roots();
  s.threads = 4;
  s.stop = before.get_token();
  EXPECT_TRUE(s.Scan().empty());

  // Stopped while it runs: whatever it returned comes in walk order.
  Progress progress;
  std::stop_source during;
  Scanner t;
  t.roots = home.Roots();
  t.bin = home.Text("Brevanto Bin");
  t.now = FromUnixSeconds(kNow);
  t.progress = &progress;
  t.threads = 4;
  t.stop = during.get_token();
  std::jthread stopper([&] {
    while (progress.files.load() < 50 && !during.stop_requested()) std::this_thread::yield();
    during.request_stop();
  });
  const std::vector<Found> cut = t.Scan();
  during.request_stop();
  ASSERT_LE(cut.size(), whole.found.size());
  expectSameRecords(
      std::vector<Found>(whole.found.begin(),
                         whole.found.begin() + static_cast<std::ptrdiff_t>(cut.size())),
      cut);
}

// The watch list and the walk follow one set of rules: every folder directly inside a root that
// the walk reports something from is watched, and nothing the walk takes as one item without
// looking inside (a project, a package, an app bundle) is.
TEST(ParallelScanTest, TheWatchListHoldsTheFoldersTheWalkReportsFrom) {
  const Home home;
  const Walked whole = walk(home, 4, 0);
  const std::vector<std::string> list = WatchFolders(home.Roots(), home.Text("Brevanto Bin"));
  const std::set<std::string> watched(list.begin(), list.end());
  std::set<std::string> oneItem;
  for (const Found& f : whole.found) {
    if (f.kind == Kind::Project || f.kind == Kind::Document || f.kind == Kind::Installer) {
      oneItem.insert(f.path);
    }
  }
  std::set<std::string> reportedFrom;
  for (const std::string& root : home.Roots()) {
    const std::string prefix = cleanPath(root) + PreferredSeparator();
    for (const Found& f : whole.found) {
      if (!f.path.starts_with(prefix)) continue;
      const std::string child =
          prefix + f.path.substr(prefix.size(),
                                 f.path.find(PreferredSeparator(), prefix.size()) - prefix.size());
      if (child != f.path || !oneItem.count(f.path)) reportedFrom.insert(child);
    }
  }
  // The files directly in a root are reported from the root, which is watched as a root.
  for (const std::string& folder : reportedFrom) {
    if (fs::is_directory(U8Path(folder))) {
      EXPECT_EQ(watched.count(folder), 1u) << folder;
    }
  }
  for (const std::string& folder : watched) EXPECT_EQ(oneItem.count(folder), 0u) << folder;
  EXPECT_GT(reportedFrom.size(), 10u);
  EXPECT_EQ(watched.count(home.Text("Downloads/tool")), 0u);
}

TEST(ParallelScanTest, ProjectMeasurementsReadAheadStopAtTheSameEntry) {
  const Home home;
  const std::string project = home.Text("code/proj0");
  for (const int64_t maxEntries : {1, 5, 20, 60, 150000}) {
    SCOPED_TRACE("max entries " + std::to_string(maxEntries));
    const Found alone = MeasureProject(project, "code", {}, kNow, maxEntries);
    FolderReader reader(3, nullptr, {});
    const Found ahead = MeasureProject(project, "code", {}, kNow, maxEntries, &reader);
    EXPECT_EQ(alone.size, ahead.size);
    EXPECT_EQ(alone.mtime, ahead.mtime);
    EXPECT_EQ(alone.project, ahead.project);
  }
}

// The readers stop whenever the walk is done with them, at any moment of their wait: a reader woken
// by the stop at the same time as the stop is still being delivered must end too.
TEST(ParallelScanTest, ReadersEndEveryTimeTheReaderIsDestroyed) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) dir.AddFile("f" + std::to_string(i) + "/a.txt", "a");
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto run = std::make_shared<Run>();
  const std::string folder = platform::PathToUTF8(dir.Path());
  // Wine takes twenty times as long as Linux to start and end a thread, so Windows runs fewer
  // rounds; SleepUntilTest meets the stop in the wait itself every time.
  constexpr int kRounds = testkit::SizeForThisSystem(300, 150);
  // On a thread of its own, so that a reader that never ends fails the test instead of hanging it.
  std::thread([run, folder] {
    for (int i = 0; i < kRounds; ++i) {
      FolderReader reader(4, nullptr, {});
      (void)reader.Get(folder, ListingUse::Tree, {}, SIZE_MAX);
    }
    std::lock_guard lock(run->mu);
    run->finished = true;
    run->cv.notify_all();
  }).detach();
  std::unique_lock lock(run->mu);
  ASSERT_TRUE(run->cv.wait_for(lock, std::chrono::seconds(30), [&] { return run->finished; }))
      << "a folder reader did not end when its reader was destroyed";
}

}  // namespace
}  // namespace brevanto
