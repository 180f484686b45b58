// The phone API through the relay: a real agent with its relay attached the way main attaches
// it, the real HTTP server on a loopback port beside it, and the cloud service double forwarding
// the phone's requests over the WebSocket.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "app/web_deps.h"
#include "cloud/cloud_client.h"
#include "cloud/relay.h"
#include "previews/thumbnails.h"
#include "support/fake_cloud.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/desktop_api.h"
#include "web/phone_api.h"
#include "web/relayed.h"
#include "web/routes.h"
#include "web/server.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::RawConn;
using testkit::RawResponse;
using testkit::RelayAnswer;

// A 1x1 PNG.
const unsigned char kPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A bound on waiting, not a timing: it returns as soon as pred holds, and under an emulator on a
// busy machine a first answer can be many seconds late.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RelayedPhone : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path home = tmp.AddDir("home");
  testkit::ScopedEnv trash{"XDG_DATA_HOME", tmp / "xdg"};
  std::shared_ptr<spdlog::logger> oldLog = spdlog::default_logger();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> logSink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  testkit::FakeCloudService cloud;
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<web::Server> server;
  int port = 0;

  void SetUp() override {
    auto logger = std::make_shared<spdlog::logger>("relay-phone-test", logSink);
    // Formats the bare message without time or level, so that logged() can compare whole lines.
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
    tmp.AddFile("home/Downloads/old-installer.exe", std::string(3000, 'm'));
    tmp.AddFile("home/Downloads/notes.txt", "remember the milk\n");
    tmp.AddFile("home/Pictures/dot.png",
                std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG));
    cfg = *LoadConfig(tmp.AddDir("data"), home);
    // Starts out as an already linked device whose token matches the one the cloud accepts.
    cfg->ChangeInMemory([&](ConfigData& d) {
      d.cloud = cloud.URL();
      d.deviceToken = "tok";
      d.account = "ana@example.com";
    });
    cloud.SetToken("tok");
  }
  void TearDown() override {
    // Both pointers are still null if start() was never reached. The first test has already
    // stopped server and agent by now, so stopping them a second time must do no harm.
    if (server) (void)server->Shutdown(3s);
    if (agent) agent->Stop();
    // Comes last so that messages written during shutdown still go to the test's own logger.
    spdlog::set_default_logger(oldLog);
  }

  // Builds and starts everything the way main does.
  void start() {
    AgentParts parts;
    parts.shell = std::make_shared<testkit::FakeShell>();
    parts.cloud = std::make_shared<CloudClient>(cfg, "1.0.0");
    parts.sleep = [](std::stop_token, std::chrono::seconds) { return true; };
    agent = std::move(*Agent::New(cfg, "1.0.0", parts));
    agent->Scan();
    const web::Handler phoneRoutes = web::phoneMux(PhoneDepsOf(*agent));
    Relay::Options opt;
    opt.retryWait = [](std::chrono::milliseconds) { return 10ms; };
    agent->AttachRelay(std::make_unique<Relay>(
        cfg, "1.0.0", web::RelayedPhoneAPI(phoneRoutes), [a = agent.get()] { a->forgetLink(); },
        opt));
    server = std::make_unique<web::Server>(
        web::BuildRouter(cfg, phoneRoutes, web::localMux(LocalDepsOf(*agent))),
        web::Server::Options{});
    auto listener = platform::ListenTCP4(0);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(server->Start(std::move(*listener)));
    port = server->Port();
    agent->Start();
  }

  bool logged(const std::string& line) const {
    for (auto l : logSink->last_formatted()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

  // The computer's own browser on the home network side. The answer may be slow to come where
  // the program runs under an emulator on a busy machine; it is waited for, not timed.
  RawResponse local(const std::string& method, const std::string& target) {
    RawConn c(port);
    EXPECT_TRUE(c.Ok());
    EXPECT_TRUE(c.Send(method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    auto r = c.Read(method == "HEAD", std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }
  RelayAnswer relayed(const std::string& method, const std::string& target,
                      const std::string& body = {},
                      const std::map<std::string, std::string>& headers = {}) {
    auto a = cloud.Forward(method, target, headers, body, 10s);
    EXPECT_TRUE(a.has_value()) << method << " " << target;
    return a.value_or(RelayAnswer{});
  }
  int64_t idOf(const std::string& name) {
    const json queue = json::parse(relayed("GET", "/api/queue?n=30").body);
    for (const auto& it : queue["items"]) {
      if (it["name"] == name) return it["id"];
    }
    ADD_FAILURE() << name << " is not in the queue";
    return 0;
  }
};

TEST_F(RelayedPhone, ThePhoneRoutesAnswerThroughTheRelayBesideTheLAN) {
  start();
  // The first wait is for the cloud's view of the session and the second for the agent's. Both
  // ends must be ready before requests are forwarded and the status is compared.
  ASSERT_TRUE(cloud.Relay().WaitSessions(1));
  ASSERT_TRUE(waitFor([&] { return agent->RelayConnected(); }));

  // The queue honours its query exactly as over HTTP.
  const int64_t png = idOf("dot.png");
  // The last target names an unknown deck, so the answer to a bad query is compared as well as the
  // good ones.
  for (const std::string& target : std::vector<std::string>{
           "/api/queue?n=1", "/api/queue?deck=all&sort=size&n=2",
           "/api/queue?n=5&exclude=" + std::to_string(png), "/api/queue?deck=nonsense"}) {
    SCOPED_TRACE(target);
    const RelayAnswer viaRelay = relayed("GET", target);
    const RawResponse viaLAN = local("GET", target);
    EXPECT_EQ(viaRelay.status, viaLAN.status);
    EXPECT_EQ(viaRelay.body, viaLAN.body);
    // Compares the whole map, so any further header crossing the relay would fail here.
    EXPECT_EQ(viaRelay.headers,
              (std::map<std::string, std::string>{{"Cache-Control", "no-store"},
                                                  {"Content-Type", "application/json"}}));
  }
  // The comparison above would also pass if both sides ignored the query, so the effect of n and
  // exclude is checked on its own.
  EXPECT_EQ(json::parse(relayed("GET", "/api/queue?n=1").body)["items"].size(), 1u);
  EXPECT_EQ(json::parse(relayed("GET", "/api/queue?n=5&exclude=" + std::to_string(png)).body)
                .dump()
                .find("dot.png"),
            std::string::npos);

  const RelayAnswer thumb = relayed("GET", "/api/thumb/" + std::to_string(png));
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.headers,
            (std::map<std::string, std::string>{{"Cache-Control", "private, max-age=86400"},
                                                {"Content-Type", "image/jpeg"}}));
  EXPECT_EQ(thumb.body.substr(0, 3), "\xFF\xD8\xFF");

  // Pages, static files and the desktop API exist on HTTP but never cross the relay.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/m"},
                                                        {"GET", "/assets/app.js"},
                                                        {"GET", "/local/state"},
                                                        {"HEAD", "/api/status"},
                                                        {"PUT", "/api/decide"}}) {
    SCOPED_TRACE(method + " " + target);
    const RelayAnswer a = relayed(method, target);
    // A refusal is a bare 404 with neither body nor headers. The method counts too: /api/status is
    // refused for HEAD although GET works, and /api/decide for PUT although POST works.
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(a.headers.empty());
  }
  // The same page is served over HTTP, so its 404 above is the relay's choice and not a route that
  // does not exist.
  EXPECT_EQ(local("GET", "/m").status, 200);

  // No X-Brevanto header and no cookie: the relay connection is the credential.
  const RelayAnswer kept =
      relayed("POST", "/api/decide", json{{"id", idOf("notes.txt")}, {"action", "keep"}}.dump());
  EXPECT_EQ(kept.status, 200) << kept.body;

  // The connected state must read the same through the relay, on the LAN and in the desktop state,
  // where it sits one level down under "status".
  const json status = json::parse(relayed("GET", "/api/status").body);
  EXPECT_EQ(status["relay"], true);
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(json::parse(local("GET", "/api/status").body)["relay"], true);
  EXPECT_EQ(json::parse(local("GET", "/local/state").body)["status"]["relay"], true);

  // Shutdown through the agent says goodbye.
  (void)server->Shutdown(3s);
  agent->Stop();
  // The close arrives at the cloud on its own time, so LastClose is read only after the session
  // has ended there.
  ASSERT_TRUE(cloud.Relay().WaitEnded(1));
  ASSERT_TRUE(cloud.Relay().LastClose());
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(cloud.Relay().LastClose()->code, 1000);
  EXPECT_EQ(cloud.Relay().LastClose()->reason, "bye");
  EXPECT_FALSE(agent->RelayConnected());
}

// A frame carries the whole answer in memory, so a picture that has grown past the full-image
// limit since the scan is refused before it is read, not sent whole.
TEST_F(RelayedPhone, AFileAnswerOverTheFullImageLimitIsRefused) {
  start();
  ASSERT_TRUE(cloud.Relay().WaitSessions(1));
  // The loop's first scan must not see the file grow, or the item would no longer be sent whole.
  ASSERT_TRUE(waitFor([&] {
    int scans = 0;
    for (const auto& l : logSink->last_formatted()) {
      scans += l.starts_with("scan: ") && l.find(" found, ") != std::string::npos ? 1 : 0;
    }
    return scans >= 2;
  }));
  const int64_t id = idOf("dot.png");
  const std::string target = "/api/full/" + std::to_string(id);
  EXPECT_EQ(relayed("GET", target).body.size(), sizeof kPNG);
  // Windows refuses to change the size of a file that another process has mapped, and the
  // preview worker may be reading this one just now: the resize is tried again for a moment.
  const auto resize = [&](int64_t size) {
    std::error_code ec;
    EXPECT_TRUE(waitFor([&] {
      fs::resize_file(home / "Pictures" / "dot.png", static_cast<uintmax_t>(size), ec);
      return !ec;
    })) << ec.message();
  };
  resize(kFullImageLimit);
  const RelayAnswer a = relayed("GET", target);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(json::parse(a.body)["error"], "This file is too large to send to the phone.");
  resize(kFullImageLimit - 1);
  EXPECT_EQ(relayed("GET", target).body.size(), static_cast<size_t>(kFullImageLimit - 1));
}

TEST_F(RelayedPhone, ARefusedDeviceIsUnlinked) {
  cloud.SetToken("another-device");
  start();
  ASSERT_TRUE(waitFor([&] { return agent->Link().status == LinkStatus::Idle; }));
  EXPECT_TRUE(logged("relay: device no longer authorised; unlinking"));
  const ConfigData snap = cfg->Snapshot();
  EXPECT_EQ(snap.deviceToken, "");
  EXPECT_EQ(snap.account, "");
  EXPECT_EQ(json::parse(local("GET", "/api/status").body)["linked"], false);
}

TEST_F(RelayedPhone, AnApprovedLinkConnectsAtOnce) {
  // Undoes the link that SetUp configured; this must come before start(), or the relay would begin
  // with the old token.
  cfg->ChangeInMemory([](ConfigData& d) {
    d.deviceToken.clear();
    d.account.clear();
  });
  cloud.SetToken("");
  start();
  EXPECT_EQ(json::parse(local("GET", "/api/status").body)["relay"], false);
  // The link is requested first and approved afterwards, the order a user would go through.
  ASSERT_TRUE(agent->StartLink());
  cloud.Approve();
  // The relay waits 60 s between looks at an empty token; only the kick brings it here now.
  ASSERT_TRUE(cloud.Relay().WaitSessions(1, 10s));
  // The first relay request must already carry the token issued by the approval, which shows that
  // no attempt was made with the empty one.
  EXPECT_EQ(cloud.Requests("/api/v1/relay").at(0).Header("Authorization"),
            "Bearer " + cloud.Token());
  EXPECT_TRUE(waitFor([&] { return agent->RelayConnected(); }));
}

}  // namespace
}  // namespace brevanto
