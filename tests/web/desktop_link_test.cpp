// The dashboard's cloud routes — link, pair, unlink and the state's "link" and "account" —
// through the router, with the real client asking the cloud service double.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "app/web_deps.h"
#include "base/sleep.h"
#include "cloud/cloud_client.h"
#include "support/fake_cloud.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "web/desktop_api.h"
#include "web/phone_api.h"
#include "web/routes.h"

namespace brevanto::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::WaitFor;

class CloudRoutes : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  testkit::ScopedEnv browser{"BREVANTO_NO_BROWSER", nullptr};
  testkit::FakeCloudService service;
  std::shared_ptr<testkit::FakeShell> shell = std::make_shared<testkit::FakeShell>();
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;
  Handler site;

  void SetUp() override {
    ASSERT_TRUE(service.Ok());
    cfg = *LoadConfig(tmp.AddDir("data"), tmp.AddDir("home"));
    cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = service.URL(); });
    // Polls come every 50 ms instead of every 2 s.
    AgentParts parts{.shell = shell,
                     .cloud = std::make_shared<CloudClient>(cfg, "1.0.0"),
                     .sleep = [](std::stop_token stop, std::chrono::seconds) {
                       return SleepUntil(stop, std::chrono::steady_clock::now() + 50ms);
                     }};
    agent = std::move(*Agent::New(cfg, "1.0.0", std::move(parts)));
    site = BuildRouter(cfg, phoneMux(PhoneDepsOf(*agent)), localMux(LocalDepsOf(*agent)));
  }
  Response post(const std::string& path) {
    Request req = testkit::MakeRequest("POST", path);
    req.headers.Add("X-Brevanto", "1");
    return site(req);
  }
  json state() {
    return json::parse(site(testkit::MakeRequest("GET", "/local/state")).body, nullptr, false);
  }
};

TEST_F(CloudRoutes, LinkingPairingAndUnlinkingFromTheDashboard) {
  Response r = post("/local/link");
  ASSERT_EQ(r.status, 200) << r.body;
  const json waiting = {
      {"status", "waiting"}, {"verify_url", service.URL() + "/link"}, {"user_code", "WXYZ-0001"}};
  EXPECT_EQ(json::parse(r.body), waiting);
  EXPECT_EQ(state()["link"], waiting);
  // The service's own page, at the configured address.
  EXPECT_EQ(shell->opened, std::vector<std::string>{service.URL() + "/link"});

  // Only the service learns of the approval here; the agent finds out at its next poll, hence the
  // wait.
  service.Approve("ana@example.com");
  ASSERT_TRUE(WaitFor([&] { return state()["link"]["status"] == "linked"; }));
  EXPECT_EQ(state()["link"], (json{{"status", "linked"}}));
  EXPECT_EQ(state()["account"], "ana@example.com");

  r = post("/local/pair");
  ASSERT_EQ(r.status, 200) << r.body;
  const json pair = json::parse(r.body);
  EXPECT_EQ(pair["url"], service.URL() + "/p/pair-code-1");
  EXPECT_EQ(pair["expires"], 600);
  EXPECT_TRUE(pair["qr"].get<std::string>().starts_with("data:image/png;base64,"));
  // Shows that the token handed out by the approval is the one the client presents when pairing.
  EXPECT_EQ(service.Requests("/api/v1/device/pair")[0].Header("Authorization"), "Bearer token-1");

  r = post("/local/unlink");
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  EXPECT_EQ(state()["link"], (json{{"status", "idle"}}));
  EXPECT_EQ(state()["account"], "");
  // Unlinking reaches the service as well as the local state.
  EXPECT_EQ(service.Token(), "");
}

TEST_F(CloudRoutes, ALinkThatCannotStartIs502AndTheStateShowsTheError) {
  cfg->ChangeInMemory([](ConfigData& d) { d.cloud = "http://127.0.0.1:9"; });
  const Response r = post("/local/link");
  EXPECT_EQ(r.status, 502);
  // A sentence for people, the same in the answer and in the state; no address, no transfer text.
  const std::string sentence =
      "Couldn't reach Brevanto's service. Check the internet connection and try again.";
  EXPECT_EQ(json::parse(r.body), (json{{"error", sentence}}));
  EXPECT_EQ(state()["link"], (json{{"status", "error"}, {"error", sentence}}));
  EXPECT_TRUE(shell->opened.empty());
}

TEST_F(CloudRoutes, AVerifyPageElsewhereOverPlainHTTPIsNeverOpened) {
  // Replaces the service's answer to the next start request with one whose page is on another
  // host, over plain HTTP.
  service.Once(
      "/api/v1/device/start",
      {200, R"({"device_code":"d","user_code":"U","verify_url":"http://evil.test/link"})"});
  const Response r = post("/local/link");
  ASSERT_EQ(r.status, 200);
  // The link still starts and the address is still reported; only the automatic opening is held
  // back.
  EXPECT_EQ(json::parse(r.body)["verify_url"], "http://evil.test/link");
  EXPECT_TRUE(shell->opened.empty());
}

TEST_F(CloudRoutes, PairingNeedsALinkAndARefusedDeviceIsForgotten) {
  Response r = post("/local/pair");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body),
            (json{{"error", "This computer isn't linked to an account yet."}}));

  ASSERT_TRUE(cfg->Update([](ConfigData& d) {
    d.deviceToken = "revoked";
    d.account = "ana@example.com";
  }));
  r = post("/local/pair");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      json::parse(r.body),
      (json{{"error",
             "Brevanto's service no longer knows this computer. Connect your account again."}}));
  EXPECT_EQ(state()["link"], (json{{"status", "idle"}}));
  EXPECT_EQ(state()["account"], "");
  EXPECT_EQ(cfg->Snapshot().deviceToken, "");
}

// Over https any host and port will do, but over http the address must match the configured
// service, port included; "localhost" is not taken for 127.0.0.1. The path has to be exactly
// "/link", though a query may follow, and a user name or an empty host rules the address out.
TEST(IsLinkPage, OpensOnlyTheServicesLinkPage) {
  const std::string cloud = "http://127.0.0.1:7000";
  const std::pair<const char*, bool> cases[] = {
      {"https://cloud.example/link", true},
      {"https://cloud.example/link?code=ABCD", true},
      {"HTTPS://cloud.example/link", true},
      {"https://cloud.example:8443/link", true},
      {"http://127.0.0.1:7000/link", true},
      {"http://127.0.0.1:7001/link", false},
      {"http://localhost:7000/link", false},
      {"http://cloud.example/link", false},
      {"https://cloud.example/link/", false},
      {"https://cloud.example/linked", false},
      {"https://cloud.example/", false},
      {"https://user:pw@cloud.example/link", false},
      {"https:///link", false},
      {"file:///link", false},
      {"javascript:alert(1)//link", false},
      {"/link", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(isLinkPage(url, cloud), ok) << url;
  // A service address that cannot be parsed matches nothing, not even a link that would otherwise
  // be accepted.
  EXPECT_FALSE(isLinkPage("http://127.0.0.1:7000/link", "not a url"));
}

}  // namespace
}  // namespace brevanto::web
