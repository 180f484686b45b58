#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/loopback_peers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"

namespace brevanto {
namespace {

using testkit::TinyHTTPServer;

TEST(Newer, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.0.0", "1.0.0", false},  {"1.0.0", "1.0", false},   {"1.0.10", "1.0.9", true},
      {"1.0.0", "dev", true},     {"1.0.0", "0.9.9", true},  {"dev", "0.0.1", false},
      {"dev", "dev", false},      {"0.9.0", "1.0.0", false}, {"1.0.0.9", "1.0.0", false},
      {"2.x.0", "1.9.9", true},   {"1.x.0", "1.0.1", false}, {"1.0.1", "1.0.0-beta", true},
      {"1.0.0", "1.0.-1", false},  // a sign is not a digit: the part counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newer(c.a, c.b), c.newer);
  }
}

TEST(DashURL, HasNoTrailingSlash) { EXPECT_EQ(dashURL(4848), "http://127.0.0.1:4848"); }

TEST(Ping, AnswersOnlyForThisProgram) {
  testkit::LoopbackCallersAreThisProcess peers;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;  // the version
    std::string home = {};
  } cases[] = {
      {"this program", R"({"app":"brevanto","version":"0.9.0"})", "0.9.0"},
      {"with its home", R"({"app":"brevanto","home":"/home/ann","version":"1.0.0"})", "1.0.0",
       "/home/ann"},
      {"another program", R"({"app":"other","version":"1.0.0"})", std::nullopt},
      {"case differs", R"({"app":"Brevanto","version":"1.0.0"})", std::nullopt},
      {"not json", "<html>hello</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHTTPServer server([&](const testkit::SeenRequest&) { return c.body; });
    ASSERT_TRUE(server.Ok());
    const auto copy = ping(server.Port());
    EXPECT_EQ(copy.has_value(), c.want.has_value());
    if (copy && c.want) {
      EXPECT_EQ(copy->version, *c.want);
      EXPECT_EQ(copy->home, c.home);
    }
    ASSERT_EQ(server.Seen().size(), 1u);
    EXPECT_EQ(server.Seen()[0].method, "GET");
    EXPECT_EQ(server.Seen()[0].path, "/local/ping");
  }
}

TEST(Ping, NothingListeningMeansNoCopy) {
  auto free = platform::ListenTCP4(0);
  ASSERT_TRUE(free);
  const int port = free->Port();
  free->Close();
  EXPECT_FALSE(ping(port).has_value());
}

TEST(QuitRunning, PostsTheQuitRequestAndWaitsUntilTheCopyStops) {
  testkit::LoopbackCallersAreThisProcess peers;
  std::atomic<bool> quit{false};
  auto server = std::make_unique<TinyHTTPServer>([&](const testkit::SeenRequest& r) {
    if (r.path == "/local/quit") quit = true;
    return std::string(R"({"app":"brevanto","version":"0.9.0"})");
  });
  const int port = server->Port();
  std::thread stopper([&] {
    // A request that never comes fails the checks below rather than holding the test.
    testkit::WaitFor([&] { return quit.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->Stop();
  });
  const auto seen = [&] { return server->Seen(); };
  const auto before = std::chrono::steady_clock::now();
  quitRunning(port);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  const auto requests = seen();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/local/quit");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_NE(requests[0].headers.find("X-Brevanto: 1"), std::string::npos);
  EXPECT_NE(requests[0].headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(requests[1].path, "/local/ping");
}

class ListenTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  std::shared_ptr<Config> cfg = *LoadConfig(tmp.AddDir("data"), tmp.AddDir("home"));

  // A block of free ports whose first one the configuration names.
  int freeBase() {
    for (int base = 20000 + (testkit::ProcessId() % 2000) * 12;; base += 12) {
      bool allFree = true;
      for (int i = 0; i < 13 && allFree; ++i) allFree = platform::ListenTCP4(base + i).has_value();
      if (allFree) return base;
    }
  }
};

TEST_F(ListenTest, BindsTheConfiguredPortWithoutSaving) {
  const int base = freeBase();
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) { d.port = base; }));
  auto l = listen(*cfg);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Port(), base);
}

TEST_F(ListenTest, MovesToTheNextFreePortAndSavesIt) {
  const int base = freeBase();
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) { d.port = base; }));
  auto taken = platform::ListenTCP4(base);
  ASSERT_TRUE(taken);
  auto l = listen(*cfg);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Port(), base + 1);
  EXPECT_EQ(cfg->Snapshot().port, base + 1);
  const auto file = nlohmann::json::parse(testkit::ReadFile(tmp / "data/config.json"));
  EXPECT_EQ(file["port"], base + 1);
}

TEST_F(ListenTest, TwelveTakenPortsFailWithTheLastBindError) {
  const int base = freeBase();
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) { d.port = base; }));
  std::vector<platform::Listener> taken;
  for (int i = 0; i < 12; ++i) taken.push_back(std::move(*platform::ListenTCP4(base + i)));
  auto l = listen(*cfg);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text.rfind("listen tcp 0.0.0.0:" + std::to_string(base + 11) + ": bind: ", 0),
            0u)
      << l.error().text;
}

}  // namespace
}  // namespace brevanto
