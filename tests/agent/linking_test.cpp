// Linking through the real client against the cloud service double. The polling's pauses are
// stepped by the test and move the fake clock on, so a minute of polling takes no real time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>

#include "agent/agent.h"
#include "cloud/cloud_client.h"
#include "platform/platform.h"
#include "support/fake_cloud.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testkit::FakeClock;
using testkit::FakeCloudService;
using testkit::TempDir;
using testkit::WaitFor;

// Each pause waits until the test lets it pass (or a stop), then moves the fake clock on by its
// length.
class SteppedSleep {
 public:
  // The clock is held by reference, so it must outlive this object.
  explicit SteppedSleep(FakeClock& clock) : clock_(clock) {}

  // The returned function captures this object and must not be called once it is gone. The length
  // is recorded before the wait, so a test can see through Pauses() that the polling has arrived
  // while it is still held.
  Sleep AsSleep() {
    return [this](std::stop_token stop, std::chrono::seconds d) {
      std::unique_lock lock(mu_);
      pauses_.push_back(d);
      // This wait takes a stop token, which is why cv_ is a condition_variable_any: a stop wakes
      // it even while allowed_ is 0.
      cv_.wait(lock, stop, [this] { return allowed_ > 0; });
      // A stop wins even when a pause is allowed: nothing is used up and the clock stays where it
      // was.
      if (stop.stop_requested()) return false;
      --allowed_;
      clock_.Advance(d);
      return true;
    };
  }
  void LetAllPass() {
    std::lock_guard lock(mu_);
    // Far more than a test uses up, and never set back, so later pauses in the same test pass
    // without another call.
    allowed_ = 1 << 30;
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int allowed_ = 0;
  std::vector<std::chrono::seconds> pauses_;
};

class Linking : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeCloudService service;
  FakeClock clock{FromUnixSeconds(1'741'500'000)};
  SteppedSleep sleep{clock};
  // Atomic because an approval is handled on the polling's thread while the test reads the count
  // on its own.
  std::atomic<int> kicks{0};
  std::shared_ptr<Config> cfg;
  // Declared last and so destroyed first: its parts refer to clock, sleep and kicks, which must
  // still exist while the agent shuts down.
  std::unique_ptr<Agent> agent;

  void SetUp() override {
    ASSERT_TRUE(service.Ok());
    cfg = *LoadConfig(tmp.AddDir("data"), tmp.AddDir("home"));
    cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = service.URL(); });
    build();
  }
  void build() {
    agent.reset();
    AgentParts parts{.shell = std::make_shared<testkit::FakeShell>(),
                     .cloud = std::make_shared<CloudClient>(cfg, "1.0.0"),
                     .clock = clock.AsClock(),
                     .sleep = sleep.AsSleep(),
                     .kickRelay = [this] { ++kicks; }};
    agent = std::move(*Agent::New(cfg, "1.0.0", std::move(parts)));
  }
  bool becomes(LinkStatus status) {
    return WaitFor([&] { return agent->Link().status == status; });
  }
};

TEST_F(Linking, ApprovalStoresTheLinkReportsAtOnceAndSurvivesARestart) {
  auto started = agent->StartLink();
  ASSERT_TRUE(started) << started.error().text;
  const LinkState waiting{LinkStatus::Waiting, service.URL() + "/link", "WXYZ-0001", ""};
  EXPECT_EQ(*started, waiting);
  EXPECT_EQ(agent->Link(), waiting);
  EXPECT_EQ(service.Requests("/api/v1/device/start").at(0).JSON(),
            (nlohmann::json{{"name", LinkDeviceName(platform::HostName())},
                            {"os", platform::OSName()},
                            {"version", "1.0.0"}}));

  service.Approve("ana@example.com");
  sleep.LetAllPass();
  ASSERT_TRUE(becomes(LinkStatus::Linked));
  EXPECT_EQ(agent->Link(), LinkState{.status = LinkStatus::Linked});
  const ConfigData snap = cfg->Snapshot();
  EXPECT_EQ(snap.deviceID, "device-1");
  EXPECT_EQ(snap.deviceToken, "token-1");
  EXPECT_EQ(snap.account, "ana@example.com");
  EXPECT_EQ(testkit::ReadFile(cfg->FilePath()).find("token-1"), std::string::npos);
  EXPECT_EQ(kicks, 1);
  // The account sees the ledger at once, with the new token.
  ASSERT_TRUE(service.WaitFor("/api/v1/device/report"));
  EXPECT_EQ(service.Requests("/api/v1/device/report")[0].Header("Authorization"), "Bearer token-1");

  agent->Stop();
  cfg = *LoadConfig(tmp / "data", tmp / "home");
  build();
  EXPECT_EQ(agent->Link(), LinkState{.status = LinkStatus::Linked});
  EXPECT_EQ(cfg->Snapshot().deviceToken, "token-1");
}

TEST_F(Linking, PollingKeepsItsSmallestIntervalAndLifetimeThenGivesUp) {
  struct Case {
    int64_t interval, expiresIn;
    size_t polls;
    std::chrono::seconds pause;
  } cases[] = {{0, 0, 30, 2s}, {1, 30, 30, 2s}, {5, 100, 20, 5s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    service.SetLinkTiming(c.interval, c.expiresIn);
    const size_t before = service.Requests("/api/v1/device/poll").size();
    const auto pausesBefore = sleep.Pauses().size();
    ASSERT_TRUE(agent->StartLink());
    sleep.LetAllPass();
    ASSERT_TRUE(becomes(LinkStatus::Error));
    EXPECT_EQ(agent->Link(), (LinkState{.status = LinkStatus::Error,
                                        .error = "The link request expired. Try again."}));
    EXPECT_EQ(service.Requests("/api/v1/device/poll").size() - before, c.polls);
    const auto pauses = sleep.Pauses();
    for (size_t i = pausesBefore; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], c.pause);
  }
}

TEST_F(Linking, FailedPollsAreIgnoredAndADecisionOtherThanApprovalEndsTheRequest) {
  for (const std::string word : {"denied", "expired"}) {
    SCOPED_TRACE(word);
    service.Once("/api/v1/device/poll", {500, R"({"error":"busy"})"});
    service.Once("/api/v1/device/poll", {200, "<html>"});
    service.Once("/api/v1/device/poll", {200, R"({"status":"slow_down"})"});
    ASSERT_TRUE(agent->StartLink());
    if (word == "denied") service.Deny();
    if (word == "expired") service.Expire();
    sleep.LetAllPass();
    ASSERT_TRUE(becomes(LinkStatus::Error));
    EXPECT_EQ(agent->Link().error, "The link request was " + word + ". Try again.");
    EXPECT_EQ(cfg->Snapshot().deviceToken, "");
  }
  EXPECT_EQ(service.Requests("/api/v1/device/poll").size(), 8u);
}

TEST_F(Linking, ANewerRequestReplacesTheOlderOneWhosePollingStops) {
  ASSERT_TRUE(agent->StartLink());
  ASSERT_TRUE(WaitFor([&] { return sleep.Pauses().size() == 1; }));
  auto second = agent->StartLink();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->userCode, "WXYZ-0002");
  service.Approve();
  sleep.LetAllPass();
  ASSERT_TRUE(becomes(LinkStatus::Linked));
  EXPECT_EQ(cfg->Snapshot().deviceToken, "token-2");
  for (const auto& poll : service.Requests("/api/v1/device/poll")) {
    EXPECT_EQ(poll.JSON()["device_code"], "device-code-2");
  }
}

TEST_F(Linking, UnlinkWhileWaitingGoesIdleAndThePollingStoresNothing) {
  ASSERT_TRUE(agent->StartLink());
  // Approved before the unlink, so a single poll would have brought a token.
  service.Approve();
  agent->Unlink();
  EXPECT_EQ(agent->Link(), LinkState{});
  sleep.LetAllPass();
  agent->Stop();  // joins the polling
  EXPECT_TRUE(service.Requests("/api/v1/device/poll").empty());
  EXPECT_EQ(agent->Link(), LinkState{});
  EXPECT_EQ(cfg->Snapshot().deviceToken, "");
}

TEST_F(Linking, UnlinkTellsTheServiceButForgetsTheLinkEvenWhenItCannotBeReached) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable);
    ASSERT_TRUE(cfg->Update([&](ConfigData& d) {
      d.cloud = reachable ? service.URL() : "http://127.0.0.1:9";
      d.deviceID = "device-7";
      d.deviceToken = "token-7";
      d.account = "ana@example.com";
    }));
    service.SetToken("token-7");
    build();
    ASSERT_EQ(agent->Link().status, LinkStatus::Linked);
    const int kicked = kicks;
    agent->Unlink();
    EXPECT_EQ(agent->Link(), LinkState{});
    const ConfigData snap = cfg->Snapshot();
    EXPECT_EQ(snap.deviceID + snap.deviceToken + snap.account, "");
    EXPECT_EQ(kicks, kicked + 1);
    if (reachable) {
      EXPECT_EQ(service.Token(), "");  // the service forgot the device too
    }
  }
  EXPECT_EQ(service.Requests("/api/v1/device/unlink").size(), 1u);
}

TEST_F(Linking, AStartThatFailsShowsASentenceAndLogsTheDetails) {
  struct Case {
    const char* name;
    std::optional<testkit::CloudAnswer> answer;  // none: nothing listens at the address
    std::string shown;
    std::string logged;
  } cases[] = {
      {"the service's own words", testkit::CloudAnswer{503, R"({"error":"Down for maintenance"})"},
       "Brevanto's service said: Down for maintenance.", "cloud 503: Down for maintenance"},
      {"a bare server error", testkit::CloudAnswer{502, "<html>gateway</html>"},
       "Brevanto's service is having trouble right now. Try again in a few minutes.",
       "cloud 502: Bad Gateway"},
      {"an answer of another shape", testkit::CloudAnswer{200, "[1]"},
       "Brevanto's service sent an answer this version doesn't understand. Try again later, or "
       "update Brevanto.",
       "bad answer from the cloud service"},
      {"unreachable", std::nullopt,
       "Couldn't reach Brevanto's service. Check the internet connection and try again.",
       "POST http://127.0.0.1:9/api/v1/device/start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log;
    if (c.answer) {
      service.Script("/api/v1/device/start", *c.answer);
    } else {
      cfg->ChangeInMemory([](ConfigData& d) { d.cloud = "http://127.0.0.1:9"; });
    }
    auto r = agent->StartLink();
    ASSERT_FALSE(r);
    EXPECT_EQ(agent->Link(), (LinkState{.status = LinkStatus::Error, .error = c.shown}));
    EXPECT_EQ(CloudErrorText(r.error()), c.shown);
    const std::string logged = log.Text();
    EXPECT_NE(logged.find("link: " + c.logged), std::string::npos) << logged;
    cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = service.URL(); });
  }
}

TEST_F(Linking, TheLoopReportsVersionsAndForgetsARefusedDeviceThroughTheService) {
  tmp.AddFile("home/Downloads/a.txt", "a");
  // The agent already exists but shares cfg, so its ticks see the token set here.
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) {
    d.settings.roots = {(tmp / "home/Downloads").string()};
    d.settings.dailyNudge = false;
    d.deviceToken = "tok";
  }));
  service.SetToken("tok");
  service.SetLatest("1.4.0");
  agent->Scan();
  auto items =
      agent->Db().Queue({.limit = 5, .largeBytes = 1 << 30, .now = UnixSeconds(clock.Now())});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // Keeping the one scanned file creates the row that the reports below carry as "kept".
  ASSERT_TRUE(agent->Sorting().Decide(items->at(0).id, Decision::Keep, ""));

  std::stop_source stop;
  // Moves the clock first and then runs one round of the loop, so the test alone decides what is
  // due.
  const auto tick = [&](std::chrono::seconds later) {
    clock.Advance(later);
    agent->Tick(stop.get_token(), clock.Now());
  };
  // Returns a copy of the value, and at() throws if report i was never sent.
  const auto days = [&](size_t i) {
    return service.Requests("/api/v1/device/report").at(i).JSON()["days"];
  };
  service.Once("/api/v1/device/report", {500, R"({"error":"try later"})"});
  tick(0s);
  EXPECT_EQ(agent->Latest(), "1.4.0");
  ASSERT_EQ(days(0).size(), 1u);
  EXPECT_EQ(days(0)[0]["action"], "kept");
  tick(601s);  // the failed report's rows go again
  EXPECT_EQ(days(1), days(0));
  tick(601s);  // and after a success they are done
  EXPECT_TRUE(days(2).is_null());

  service.Once("/api/v1/version", {500, ""});
  // Six hours make the version check due again while the 601 s steps did not, hence two requests:
  // the first tick's and this one.
  tick(6h);
  EXPECT_EQ(service.Requests("/api/v1/version").size(), 2u);
  EXPECT_EQ(agent->Latest(), "1.4.0");  // a failed check keeps what was known

  // The service now expects another token, so the next report is refused and the agent drops the
  // link by itself.
  service.SetToken("someone-else");
  tick(601s);
  EXPECT_EQ(agent->Link(), LinkState{});
  EXPECT_EQ(cfg->Snapshot().deviceToken, "");
  const size_t reports = service.Requests("/api/v1/device/report").size();
  tick(601s);  // an unlinked computer sends no report
  EXPECT_EQ(service.Requests("/api/v1/device/report").size(), reports);
}

// The order matters: desk.lan.local becomes desk.lan and then desk, while desk.local.lan does not
// end in .local, loses only .lan and stays desk.local.
TEST(LinkDeviceName, DropsAFinalLocalThenAFinalLan) {
  const std::pair<const char*, const char*> cases[] = {{"desk.local", "desk"},
                                                       {"desk.lan", "desk"},
                                                       {"desk.lan.local", "desk"},
                                                       {"desk.local.lan", "desk.local"},
                                                       {"desk.home", "desk.home"},
                                                       {"local", "local"},
                                                       {"desk.localhost", "desk.localhost"},
                                                       {"", ""}};
  for (const auto& [host, name] : cases) EXPECT_EQ(LinkDeviceName(host), name) << host;
}

}  // namespace
}  // namespace brevanto
