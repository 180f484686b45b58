// The real executable against the cloud service double: it links, reports at once, answers
// "Ask AI", checks the version and sends the reminder at its first tick, and unlinks. The first
// tick of the background loop comes a minute after the start, so this test takes that long.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/fake_cloud.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Fetch;
using testkit::WaitFor;

class CloudFlow : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  testkit::FakeCloudService service;
  int port = 0;

  static int freePort() {
    for (int p = 31000 + (testkit::ProcessId() % 3000);; ++p) {
      if (platform::ListenTCP4(p).has_value()) return p;
    }
  }
  json get(const std::string& target) {
    auto r = Fetch(port, "GET", target);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  std::optional<testkit::RawResponse> post(const std::string& target,
                                           const std::string& body = "") {
    return Fetch(port, "POST", target, "X-Brevanto: 1\r\nContent-Type: application/json\r\n", body);
  }
};

TEST_F(CloudFlow, LinksReportsAnswersAIChecksTheVersionRemindsAndUnlinks) {
  ASSERT_TRUE(service.Ok());
  service.SetLatest("1.4.0");
  const fs::path demo = tmp.AddDir("demo");
  tmp.AddFile("demo/Downloads/old-notes.txt", "from before\n");
  port = freePort();
  testkit::Child app(BREVANTO_EXE, {"--demo", "demo", "--port", std::to_string(port)},
                     {{"HOME", (tmp / "home").string()},
                      {"PATH", "/usr/bin:/bin"},
                      {"BREVANTO_NO_BROWSER", "1"},
                      {"BREVANTO_CLOUD", service.URL()},
                      {"TZ", "UTC"}},
                     tmp.Path(), tmp.AddDir("out"));
  ASSERT_TRUE(WaitFor(
      [&] {
        const json st = get("/local/state");
        return st.is_object() && st["status"]["baseline"] != 0;
      },
      60s))
      << app.Stderr();
  EXPECT_EQ(get("/local/state")["cloud"], service.URL());
  // Nothing goes to the service for a computer that is not linked, apart from the version.
  EXPECT_TRUE(service.Requests("/api/v1/device/report").empty());

  // The reminder is due from midnight, and a file arrives after the first scan.
  json settings = get("/local/state")["settings"];
  settings["daily_time"] = "00:00";
  settings["daily_nudge"] = true;
  settings["desktop_alert"] = false;
  ASSERT_EQ(post("/local/settings", settings.dump())->status, 200);
  tmp.AddFile("demo/Downloads/new-notes.txt", "fresh\n");
  ASSERT_EQ(post("/api/rescan")->status, 200);
  ASSERT_TRUE(WaitFor([&] { return get("/api/status")["totals"]["new_pending"] == 1; }, 30s));

  // Linking: the dashboard starts it, the person approves it on the service's page.
  auto linked = post("/local/link");
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->status, 200) << linked->body;
  EXPECT_EQ(json::parse(linked->body)["status"], "waiting");
  service.Approve("ana@example.com");
  ASSERT_TRUE(WaitFor([&] { return get("/local/state")["link"]["status"] == "linked"; }, 30s));
  EXPECT_EQ(get("/local/state")["account"], "ana@example.com");
  EXPECT_EQ(get("/api/status")["linked"], true);
  const std::string config = testkit::ReadFile(demo / ".brevanto-data/config.json");
  EXPECT_EQ(config.find(service.Token()), std::string::npos) << "the token is stored protected";

  // The report goes out at once, with the new token and the backlog.
  ASSERT_TRUE(service.WaitFor("/api/v1/device/report"));
  const auto report = service.Requests("/api/v1/device/report")[0];
  EXPECT_EQ(report.Header("Authorization"), "Bearer " + service.Token());
  EXPECT_EQ(report.JSON()["pending"], 2);
  EXPECT_EQ(report.JSON()["new_pending"], 1);

  // Ask AI on a card.
  int64_t id = 0;
  const json queue = get("/api/queue?n=30");
  for (const auto& item : queue["items"]) {
    if (item["name"] == "new-notes.txt") id = item["id"];
  }
  ASSERT_NE(id, 0);
  auto ai = post("/api/ai/" + std::to_string(id));
  ASSERT_TRUE(ai);
  ASSERT_EQ(ai->status, 200) << ai->body;
  EXPECT_EQ(json::parse(ai->body)["ai"]["source"], "ai");
  EXPECT_EQ(service.Requests("/api/v1/ai/suggest")[0].JSON()["name"], "new-notes.txt");

  // The first tick of the loop: the version check and the day's reminder.
  const fs::path log = demo / ".brevanto-data/brevanto.log";
  ASSERT_TRUE(service.WaitFor("/api/v1/device/nudge", 1, 90s)) << testkit::ReadFile(log);
  EXPECT_EQ(service.Requests("/api/v1/device/nudge")[0].JSON(), (json{{"new", 1}, {"pending", 2}}));
  ASSERT_TRUE(WaitFor([&] { return get("/local/state")["latest"] == "1.4.0"; }, 20s))
      << testkit::ReadFile(log) << service.Requests("/api/v1/version").size() << " version checks";

  // Unlinking tells the service and forgets the link.
  const std::string token = service.Token();
  ASSERT_EQ(post("/local/unlink")->status, 200);
  ASSERT_EQ(service.Requests("/api/v1/device/unlink").size(), 1u);
  EXPECT_EQ(service.Requests("/api/v1/device/unlink")[0].Header("Authorization"),
            "Bearer " + token);
  EXPECT_EQ(get("/local/state")["link"], (json{{"status", "idle"}}));
  EXPECT_EQ(get("/local/state")["account"], "");
  EXPECT_EQ(post("/api/ai/" + std::to_string(id))->status, 412);

  // Quits as the dashboard's quit card does: a console event cannot reach a program started
  // without a console under Wine, and the request ends it the same way on every system.
  ASSERT_EQ(post("/local/quit", "{}")->status, 200);
  EXPECT_EQ(app.Wait(), 0);
}

}  // namespace
}  // namespace brevanto
