#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "platform/priority.h"
#include "store/store_testing.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FakeClock;
using testkit::FakeCloud;
using testkit::FakeShell;
using testkit::TempDir;
using testkit::U8Path;
using testkit::U8Text;

TEST(NudgeMessage, SingularAndPlural) {
  EXPECT_EQ(NudgeMessage(1), "1 new file is waiting \u2014 a few seconds to sort it.");
  EXPECT_EQ(NudgeMessage(3), "3 new files are waiting \u2014 30 seconds to sort them.");
}

// Gives n pseudo-random bytes that depend on the seed alone, since the standard fixes the sequence
// of mt19937. The same seed and length therefore make identical files, and another seed makes a
// file of equal size with other content.
std::string bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(SampleHash, ReadsTheFirstAndLastSixtyFourKibibytesOnly) {
  TempDir tmp;
  // Same size, same first and last 64 KiB, different middle: same fingerprint.
  std::string a = bytes(300000, 1);
  std::string b = a;
  b[150000] ^= 1;
  const auto pa = tmp.AddFile("a", a);
  const auto pb = tmp.AddFile("b", b);
  EXPECT_EQ(*sampleHash(U8Text(pa), 300000), *sampleHash(U8Text(pb), 300000));
  // The stored size is part of the fingerprint.
  EXPECT_NE(*sampleHash(U8Text(pa), 300000), *sampleHash(U8Text(pa), 300001));
  // Up to 131,072 bytes only the first 64 KiB count; above, the last 64 KiB as well.
  std::string c = bytes(131072, 2);
  std::string d = c;
  d[131071] ^= 1;
  EXPECT_EQ(*sampleHash(U8Text(tmp.AddFile("c", c)), 131072),
            *sampleHash(U8Text(tmp.AddFile("d", d)), 131072));
  std::string e = bytes(131073, 3);
  std::string f = e;
  f[131072] ^= 1;
  EXPECT_NE(*sampleHash(U8Text(tmp.AddFile("e", e)), 131073),
            *sampleHash(U8Text(tmp.AddFile("f", f)), 131073));
  const std::string h = *sampleHash(U8Text(pa), 300000);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(sampleHash(U8Text(tmp / "missing"), 10));
}

TEST(SampleHash, MatchesAnIndependentDigest) {
  TempDir tmp;
  const auto p = tmp.AddFile("x", "hello");
  // SHA-256 of "5hello", first 16 bytes.
  EXPECT_EQ(*sampleHash(U8Text(p), 5), "e1042aa924ba45035906e950e778d459");
}

TEST(ChangeTimer, WaitsForThirtyQuietSecondsAndKeepsItsScansFiveMinutesApart) {
  const TimePoint t0 = FromUnixSeconds(1'750'000'000);
  ChangeTimer timer;
  EXPECT_FALSE(timer.Due(t0 + 1h));  // nothing changed
  timer.Changed(t0);
  EXPECT_FALSE(timer.Due(t0 + 29s));
  timer.Changed(t0 + 20s);  // a further change starts the quiet time again
  EXPECT_FALSE(timer.Due(t0 + 49s));
  EXPECT_TRUE(timer.Due(t0 + 50s));
  // Starting a scan clears the pending change and opens the five-minute gap, so the next scan of
  // this kind can be due at t0 + 350 s at the earliest.
  timer.Started(t0 + 50s);
  EXPECT_FALSE(timer.Pending());
  EXPECT_FALSE(timer.Due(t0 + 1h));  // nothing changed since
  // This change is quiet from t0 + 90 s on, so from there to t0 + 350 s the gap alone holds the
  // scan back.
  timer.Changed(t0 + 60s);
  EXPECT_FALSE(timer.Due(t0 + 349s));  // quiet, but within 5 minutes of the last such scan
  EXPECT_TRUE(timer.Due(t0 + 350s));
}

// The agent is declared last and so is destroyed first, while the fakes, the clock and the
// temporary folder it works with still exist. Keep that order when adding members.
class AgentTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.AddDir("home");
  testkit::ScopedTZ tz{"Europe/Berlin"};
  FakeClock clock{FromUnixSeconds(1'741'500'000)};  // 2025-03-09 07:00 local
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;

  // The config lives in "data", beside the home folder and not inside it, so a scan of the home's
  // folders does not come across the agent's own files.
  void SetUp() override {
    tmp.AddDir("home/Downloads");
    cfg = *LoadConfig(tmp.AddDir("data"), home);
    build();
  }
  // Also serves as a restart: the old agent is gone before the new one is made, so two never work
  // on the same data at once, and what the new one knows comes from the config and the database.
  void build() {
    agent.reset();
    agent = std::move(*Agent::New(cfg, "1.0.0", {shell, cloud, clock.AsClock()}));
  }
  // Writes the link into the config only; the agent already built is not replaced. A failed ASSERT
  // in here ends this helper, not the test that called it.
  void link() {
    ASSERT_TRUE(cfg->Update([](ConfigData& d) {
      d.deviceID = "dev1";
      d.deviceToken = "tok";
    }));
  }
  // Counts from local midnight, which is 23:00 UTC the day before, so at(8, 30) adds 30600 seconds
  // to it. The agent compares the reminder time with local time, hence the fixed zone in the
  // fixture.
  TimePoint at(int hour, int minute) {
    // 2025-03-09 local (Berlin is UTC+1 in March before the change).
    return FromUnixSeconds(1'741'474'800 + hour * 3600 + minute * 60);
  }
};

TEST_F(AgentTest, FirstScanIsTheBaselineAndLaterFilesAreNew) {
  tmp.AddFile("home/Downloads/old.zip", std::string(10, 'x'));
  agent->Scan();
  EXPECT_FALSE(agent->Db().Meta("baseline_at").value().empty());
  EXPECT_EQ(agent->Db().Meta("last_scan"), std::to_string(UnixSeconds(clock.Now())));
  EXPECT_EQ(agent->LastScan(), UnixSeconds(clock.Now()));
  tmp.AddFile("home/Downloads/fresh.pdf", "pdf");
  clock.Advance(10s);
  agent->Scan();
  auto all = agent->Db().Queue({.sort = "smart",
                                .limit = 10,
                                .largeBytes = 200LL << 20,
                                .includeCode = true,
                                .now = UnixSeconds(clock.Now())});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const Item& item : *all)
    EXPECT_EQ(item.isNew, item.path.ends_with("fresh.pdf")) << item.path;
  EXPECT_FALSE(agent->ScanProgress().running);
  EXPECT_EQ(agent->ScanProgress().Root(), "Downloads");
}

TEST_F(AgentTest, DuplicatesGetEqualFingerprintsAndVanishedOnesAnErrorMark) {
  const std::string content = bytes(5000, 7);
  tmp.AddFile("home/Downloads/a.bin", content);
  tmp.AddFile("home/Downloads/b.bin", content);
  tmp.AddFile("home/Downloads/c.bin", bytes(5000, 8));
  agent->Scan();
  auto conn = StoreTesting::Pool(agent->Db()).Acquire();
  auto rows = (*conn)->Prepare("SELECT path, hash FROM items ORDER BY path");
  std::map<std::string, std::string> hashes;
  while (*rows->Step()) hashes[U8Text(U8Path(rows->Text(0)).filename())] = rows->Text(1);
  EXPECT_EQ(hashes["a.bin"], hashes["b.bin"]);
  EXPECT_NE(hashes["a.bin"], hashes["c.bin"]);
  EXPECT_EQ(hashes["a.bin"].size(), 32u);
}

TEST_F(AgentTest, ACandidateDeletedSinceTheScanIsMarkedAsUnreadable) {
  const std::string content = bytes(5000, 7);
  tmp.AddFile("home/Downloads/a.bin", content);
  tmp.AddFile("home/Downloads/b.bin", content);
  agent->Scan();
  // Changing b's modification time makes it a candidate again; then it disappears.
  auto conn = StoreTesting::Pool(agent->Db()).Acquire();
  ASSERT_TRUE((*conn)->Exec("UPDATE items SET mtime=mtime+1 WHERE path LIKE '%b.bin'"));
  fs::remove(home / "Downloads/b.bin");
  EXPECT_EQ(agent->hashDuplicates(10s), 1);
  auto row = (*conn)->Prepare("SELECT id, hash FROM items WHERE path LIKE '%b.bin'");
  ASSERT_TRUE(*row->Step());
  EXPECT_EQ(row->Text(1), "err:" + std::to_string(row->Int(0)));
}

TEST_F(AgentTest, ConcurrentScansRunOnce) {
  tmp.AddFile("home/Downloads/a.txt", "x");
  // Once armed, the first reading of the clock (a scan's start, under the scan lock) waits there
  // until released, so the first scan is held in the middle.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::atomic<bool> armed{false};
  const Clock gate = [&] {
    if (armed.exchange(false)) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return clock.Now();
  };
  agent.reset();
  agent = std::move(*Agent::New(cfg, "1.0.0", {shell, cloud, gate}));
  armed = true;
  std::thread first([&] { agent->Scan(); });
  bool held = false;
  {
    std::unique_lock lock(mu);
    held = cv.wait_for(lock, 5s, [&] { return entered; });
  }
  auto second = std::async(std::launch::async, [&] { agent->Scan(); });
  const bool gaveUp = second.wait_for(5s) == std::future_status::ready;
  const bool storedMeanwhile = !agent->Db().Meta("baseline_at").value().empty();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  first.join();
  second.wait();

  ASSERT_TRUE(held) << "the first scan never read the clock";
  EXPECT_TRUE(gaveUp) << "the second scan waited for the first";
  EXPECT_FALSE(storedMeanwhile) << "the second scan ran beside the first";
  EXPECT_FALSE(agent->Db().Meta("baseline_at").value().empty());
  EXPECT_FALSE(agent->ScanProgress().running);
  agent.reset();  // before the clock it holds goes
}

TEST_F(AgentTest, TheScanLineRoundsItsDurationToTheMillisecond) {
  // Each reading of the clock is 1999.6 ms after the one before: the scan reads it at its start
  // and at its end.
  std::atomic<int64_t> readings{0};
  // Two successive readings differ by 1999.6 ms, which rounds to 2000 ms and prints as "2s";
  // cutting it to whole milliseconds would leave 1999. Only the difference matters, so earlier
  // readings do no harm.
  const Clock ticking = [&] {
    return clock.Now() + readings++ * std::chrono::microseconds(1'999'600);
  };
  agent.reset();
  agent = std::move(*Agent::New(cfg, "1.0.0", {shell, cloud, ticking}));
  testkit::LogCapture log;
  agent->Scan();
  EXPECT_NE(log.Text().find("scan: 0 found, 0 new, 0 gone in 2s\n"), std::string::npos)
      << log.Text();
  agent.reset();  // before the clock it holds goes
}

TEST_F(AgentTest, TickRescansReportsAndChecksTheVersionOnSchedule) {
  link();
  std::stop_source stop;
  agent->Tick(stop.get_token(), clock.Now());  // everything is due at the first tick
  EXPECT_EQ(agent->LastScan(), UnixSeconds(clock.Now()));
  EXPECT_EQ(cloud->reports.size(), 1u);
  EXPECT_EQ(cloud->versionChecks, 1);
  EXPECT_EQ(agent->Latest(), "1.1.0");

  const int64_t firstScan = agent->LastScan();
  // The limit is exclusive: a report goes out once more than 600 s have passed, so at exactly 600
  // s there is still only one.
  clock.Advance(600s);  // not more than 600 s: no report yet
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_EQ(cloud->reports.size(), 1u);
  clock.Advance(1s);
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_EQ(cloud->reports.size(), 2u);
  EXPECT_EQ(agent->LastScan(), firstScan);  // no rescan before an hour has passed

  // Now 3601 s after the first scan, which is just past the hour, so the rescan is due while the
  // version check is not.
  clock.Advance(3000s);
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_GT(agent->LastScan(), firstScan);
  EXPECT_EQ(cloud->versionChecks, 1);
  clock.Advance(6h);
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_EQ(cloud->versionChecks, 2);
}

// The fixture's config has no device token until link() is called, so this is the state of a
// computer that was never linked.
TEST_F(AgentTest, UnlinkedComputerSendsNoReportButChecksTheVersion) {
  std::stop_source stop;
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_TRUE(cloud->reports.empty());
  EXPECT_EQ(cloud->versionChecks, 1);
}

TEST_F(AgentTest, ReportRefusedWithUnauthorisedUnlinksTheComputer) {
  link();
  build();
  EXPECT_EQ(agent->Link().status, LinkStatus::Linked);
  cloud->reportError = Error{Errc::DeviceNotAuthorised, "device not authorised"};
  std::stop_source stop;
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_EQ(cfg->Snapshot().deviceToken, "");
  EXPECT_EQ(agent->Link().status, LinkStatus::Idle);
  EXPECT_EQ(testkit::ReadFile(tmp / "data/config.json").find("device_token"), std::string::npos);
}

TEST_F(AgentTest, ReminderGoesOutOnceADayFromTheConfiguredTime) {
  link();
  ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.settings.dailyTime = "08:30"; }));
  clock.Set(at(7, 0));
  agent->Scan();  // baseline
  tmp.AddFile("home/Downloads/new1.txt", "1");
  tmp.AddFile("home/Downloads/new2.txt", "2");
  tmp.AddFile("home/Downloads/new3.txt", "3");
  // Time moves on between the two scans, so the files are first seen later than the baseline.
  clock.Advance(10s);
  agent->Scan();

  std::stop_source stop;
  clock.Set(at(8, 29));
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_TRUE(shell->Notes().empty());
  clock.Set(at(8, 30));
  agent->Tick(stop.get_token(), clock.Now());
  // An ASSERT, because the next lines index the first note.
  ASSERT_EQ(shell->Notes().size(), 1u);
  EXPECT_EQ(shell->Notes()[0].first, "Brevanto");
  EXPECT_EQ(shell->Notes()[0].second, "3 new files are waiting \u2014 30 seconds to sort them.");
  ASSERT_EQ(cloud->nudges.size(), 1u);
  EXPECT_EQ(cloud->nudges[0], (std::pair<int64_t, int64_t>{3, 3}));
  clock.Set(at(9, 0));
  agent->Tick(stop.get_token(), clock.Now());
  // The new agent has no memory of the reminder; it learns from the stored last_nudge that today's
  // has gone out.
  build();  // a restart on the same day sends nothing either
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_EQ(shell->Notes().size(), 1u);
  // The stored day is the local date, so "once a day" follows the user's midnight.
  EXPECT_EQ(agent->Db().Meta("last_nudge"), "2025-03-09");
}

TEST_F(AgentTest, ReminderWithoutDesktopAlertStillNudgesTheLinkedPhone) {
  link();
  ASSERT_TRUE(cfg->Update([](ConfigData& d) {
    d.settings.dailyTime = "08:30";
    d.settings.desktopAlert = false;
  }));
  clock.Set(at(7, 0));
  agent->Scan();
  tmp.AddFile("home/Downloads/new1.txt", "1");
  agent->Scan();
  // Far past 08:30: a reminder whose minute was missed still goes out later the same day.
  clock.Set(at(20, 0));
  std::stop_source stop;
  agent->Tick(stop.get_token(), clock.Now());
  EXPECT_TRUE(shell->Notes().empty());
  ASSERT_EQ(cloud->nudges.size(), 1u);
  EXPECT_EQ(cloud->nudges[0].first, 1);
}

// Runs the real background loop. The agent's clock stands still unless the test moves it, so the
// waiting is measured on the steady clock, with a limit of 5 s for each wait.
TEST_F(AgentTest, StartScansAtOnceRescansOnRequestAndStopEndsTheLoop) {
  const auto waitFor = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return pred();
  };
  agent->Start();
  ASSERT_TRUE(waitFor([&] { return agent->LastScan() != 0; }));
  // The first scan must be over before the clock moves; only then does a last scan at the new time
  // prove that the requested one ran.
  EXPECT_TRUE(waitFor([&] { return !agent->ScanProgress().running; }));

  tmp.AddFile("home/Downloads/later.txt", "1");
  clock.Advance(10s);
  agent->ScanInBackground();
  EXPECT_TRUE(waitFor([&] { return agent->LastScan() == UnixSeconds(clock.Now()); }));

  agent->Stop();
  agent->Stop();  // a second stop is no error
  const int64_t last = agent->LastScan();
  // Moving the clock makes a scan stored after Stop visible, since it would carry a later time
  // than the one noted above.
  clock.Advance(10s);
  agent->ScanInBackground();  // nobody is left to run it
  agent->Scan();              // and a stopped agent stores no scan
  EXPECT_EQ(agent->LastScan(), last);
}

TEST_F(AgentTest, ScanWorkRunsAtIdlePriorityAndTheCallerKeepsItsOwn) {
  // The clock is read by the scan's work (its start and end); the priority of the thread that
  // reads it is noted there.
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::optional<bool> seen;
  const Clock noting = [&] {
    if (std::this_thread::get_id() != caller) {
      std::lock_guard lock(mu);
      seen = platform::ThisThreadInBackground();
    }
    return clock.Now();
  };
  agent.reset();
  agent = std::move(*Agent::New(cfg, "1.0.0", {shell, cloud, noting}));
  tmp.AddFile("home/Downloads/a.bin", bytes(5000, 1));
  tmp.AddFile("home/Downloads/b.bin", bytes(5000, 1));  // fingerprinted in the same thread
  const bool before = platform::ThisThreadInBackground();
  agent->Scan();
  ASSERT_NE(agent->LastScan(), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen) << "the scan ran in the caller's thread";
    EXPECT_TRUE(*seen);
  }
  EXPECT_EQ(platform::ThisThreadInBackground(), before);
  agent.reset();  // before the clock it holds goes
}

TEST_F(AgentTest, AFileMadeInAWatchedFolderIsScannedOnceThingsAreQuiet) {
  tmp.AddDir("home/Documents/Work");
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) {
    d.settings.roots = {(home / "Downloads").string(), (home / "Documents").string()};
  }));
  const auto waitFor = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return pred();
  };
  const auto stored = [&](const std::string& name) {
    auto conn = StoreTesting::Pool(agent->Db()).Acquire();
    auto rows = (*conn)->Prepare("SELECT path FROM items");
    while (*rows->Step()) {
      if (fs::path(rows->Text(0)).filename() == name) return true;
    }
    return false;
  };
  testkit::LogCapture log;
  agent->Start();
  ASSERT_TRUE(waitFor([&] { return agent->LastScan() != 0 && !agent->ScanProgress().running; }));

  // Real files in a root and in a folder directly inside one; the quiet time and the gap between
  // such scans pass on the agent's clock only, a little at each look, so however late the change
  // is taken in, the time after it comes.
  tmp.AddFile("home/Downloads/new.pdf", "pdf");
  tmp.AddFile("home/Documents/Work/notes.txt", "notes");
  const bool found = waitFor([&] {
    clock.Advance(10s);
    return stored("new.pdf") && stored("notes.txt");
  });
  EXPECT_TRUE(found);

  // A root added in the settings is watched from the scan that follows the change.
  tmp.AddDir("home/Pictures");
  ASSERT_TRUE(
      cfg->Update([&](ConfigData& d) { d.settings.roots.push_back(U8Text(home / "Pictures")); }));
  // A scan the watch started may still be finishing, and a request meanwhile is dropped: so from
  // a quiet agent, asked again at each look until a scan has ended since.
  ASSERT_TRUE(waitFor([&] { return !agent->ScanProgress().running; }));
  const int64_t before = agent->LastScan();
  clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] {
    if (agent->LastScan() > before && !agent->ScanProgress().running) return true;
    agent->ScanInBackground();
    return false;
  }));
  tmp.AddFile("home/Pictures/beach.jpg", "jpg");
  const bool foundInNewRoot = waitFor([&] {
    clock.Advance(10s);
    return stored("beach.jpg");
  });
  agent->Stop();
  EXPECT_TRUE(foundInNewRoot);
  EXPECT_NE(log.Text().find("watch: changes in the scanned folders, scanning"), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace brevanto
