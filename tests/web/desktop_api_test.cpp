// The desktop API through the composed router, over a temporary home with a real agent. The
// install and autostart folders are redirected into the temporary folder, and the shell is fake,
// so nothing outside it is touched and no program is started.
#include <atomic>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "app/web_deps.h"
#include "platform/install.h"
#include "support/fakes.h"
#include "support/folder_link.h"
#include "support/install_sandbox.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "web/desktop_api.h"
#include "web/guards.h"
#include "web/phone_api.h"
#include "web/routes.h"

namespace brevanto::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::LogCapture;
using testkit::MakeRequest;
using testkit::ScopedEnv;
using testkit::TempDir;

// Calls the composed router as a plain function, with no socket, and checks the dashboard's /local
// routes by their answers, the saved configuration, the disk and what the fakes recorded. For each
// test the fixture builds a temporary home, a configuration, an agent and the router, in that
// order. Requests made with call() look like the dashboard on this computer; a test that wants
// another caller gives other addresses or builds its own request. This address plays a phone on
// the local network.
constexpr const char* kPhone = "192.168.1.23:50123";

class LocalRoutes : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.AddDir("home");
  ScopedEnv envHome{"HOME", home};
  testkit::InstallSandbox install{tmp.Path()};
  std::shared_ptr<testkit::FakeShell> shell = std::make_shared<testkit::FakeShell>();
  std::shared_ptr<testkit::FakeCloud> cloud = std::make_shared<testkit::FakeCloud>();
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;
  std::atomic<int> rescans{0};
  std::atomic<int> quits{0};
  std::vector<platform::Address> addresses;
  Handler site;

  void SetUp() override {
    tmp.AddDir("home/Documents");
    tmp.AddDir("home/Downloads");
    cfg = *LoadConfig(tmp.AddDir("data"), home);
    agent = std::move(*Agent::New(cfg, "1.0.0", {shell, cloud, {}}));
    LocalDeps deps = LocalDepsOf(*agent);
    deps.rescan = [this] { ++rescans; };
    deps.requestQuit = [this] { ++quits; };
    deps.lanAddresses = [this] { return addresses; };
    site = BuildRouter(cfg, phoneMux(PhoneDepsOf(*agent)), localMux(std::move(deps)));
  }

  // Adds the X-Brevanto header to a POST, since the guards refuse one without it. Tests of that
  // refusal go round this helper and hand their request straight to `site`.
  Response call(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& remote = "127.0.0.1:50123",
                const std::string& host = "127.0.0.1:4848") {
    Request req = MakeRequest(method, target, remote, host);
    if (method == "POST") req.headers.Add("X-Brevanto", "1");
    req.body = body;
    return site(req);
  }
  // Parses without exceptions: a body that is not JSON becomes a discarded value and fails the
  // caller's comparison instead of throwing. A status other than 200 is reported, but the test
  // goes on.
  json callJSON(const std::string& method, const std::string& target,
                const std::string& body = {}) {
    const Response r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Settings the dashboard would send, with the given changes.
  json settings(const json& changes = json::object()) {
    json s = {{"roots", json::array({(home / "Documents").string()})},
              {"daily_time", "19:00"},
              {"daily_nudge", true},
              {"autostart", false},
              {"ai_snippets", false},
              {"large_mb", 100},
              {"include_code", false},
              {"desktop_alert", false}};
    s.update(changes);
    return s;
  }
  Response postSettings(const json& changes) {
    return call("POST", "/local/settings", settings(changes).dump());
  }
};

TEST_F(LocalRoutes, StateHasTheTwelveKeysInOrder) {
  const json st = callJSON("GET", "/local/state");
  std::vector<std::string> keys;
  // The plain json type sorts its keys by name, which would hide the order sent. Only ordered_json
  // keeps it, so the body is fetched again and parsed with that type.
  const nlohmann::ordered_json ordered =
      nlohmann::ordered_json::parse(call("GET", "/local/state").body);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "settings", "home", "bin", "link", "account",
                                            "cloud", "autostart", "exe", "needs_move", "latest",
                                            "onboarded"}));
  EXPECT_TRUE(st["status"].contains("counts")) << st["status"].dump();
  EXPECT_EQ(st["settings"]["roots"], json(cfg->Snapshot().settings.roots));
  EXPECT_EQ(st["settings"]["large_mb"], cfg->Snapshot().settings.largeMB);
  EXPECT_EQ(st["home"], home.string());
  EXPECT_EQ(st["bin"], (home / "Brevanto Bin").string());
  EXPECT_EQ(st["link"], (json{{"status", "idle"}}));
  EXPECT_EQ(st["account"], "");
  EXPECT_EQ(st["cloud"], cfg->Snapshot().cloud);
  EXPECT_EQ(st["autostart"], false);
  EXPECT_EQ(st["exe"], platform::InstallLocation().program);
  // Needed beside the comparison above, which would also hold if both paths were empty.
  EXPECT_FALSE(st["exe"].get<std::string>().empty());
  EXPECT_EQ(st["needs_move"], false);
  EXPECT_EQ(st["latest"], "");
  EXPECT_EQ(st["onboarded"], false);

  EXPECT_EQ(callJSON("POST", "/local/onboarded"), (json{{"ok", true}}));
  EXPECT_EQ(callJSON("GET", "/local/state")["onboarded"], true);
  // Looks for the literal text, so it depends on how the configuration file is laid out, with one
  // space after the colon.
  EXPECT_NE(testkit::ReadFile(cfg->FilePath()).find("\"onboarded\": true"), std::string::npos);
}

TEST_F(LocalRoutes, SettingsRefusedSaveNothing) {
  tmp.AddFile("home/notes.txt", "x");
  tmp.AddDir("outside");
  const std::string before = testkit::ReadFile(cfg->FilePath());
  const auto badTime =
      json{{"error", "The reminder time must look like 19:00."}, {"field", "daily_time"}};
  const auto badRoot = [](const std::string& entry, const std::string& error) {
    return json{{"error", error}, {"field", "roots"}, {"root", entry}};
  };
  const std::string outside = (tmp / "outside").string();
  const std::string nopeA = (tmp / "nope-a").string();
  struct Case {
    const char* name;
    std::string body;
    json answer;
  } cases[] = {
      {"not JSON", "{", {{"error", "bad request"}}},
      {"not an object", "[1]", {{"error", "bad request"}}},
      {"roots not a list", settings({{"roots", "~/Documents"}}).dump(), {{"error", "bad request"}}},
      {"large_mb a fraction", settings({{"large_mb", 12.5}}).dump(), {{"error", "bad request"}}},
      {"a flag as text", settings({{"autostart", "yes"}}).dump(), {{"error", "bad request"}}},
      {"the last flag as a number",
       settings({{"desktop_alert", 1}}).dump(),
       {{"error", "bad request"}}},
      {"large_mb beyond 64 bits",
       settings({{"large_mb", UINT64_MAX}}).dump(),
       {{"error", "bad request"}}},
      {"hour 24", settings({{"daily_time", "24:00"}}).dump(), badTime},
      {"minute 60", settings({{"daily_time", "19:60"}}).dump(), badTime},
      {"no colon", settings({{"daily_time", "19"}}).dump(), badTime},
      {"seconds", settings({{"daily_time", "19:00:00"}}).dump(), badTime},
      {"missing time", json{{"roots", json::array()}}.dump(), badTime},
      {"missing folder", settings({{"roots", {"~/Nope"}}}).dump(),
       badRoot("~/Nope", "There is no folder at ~/Nope.")},
      {"a file", settings({{"roots", {" ~/notes.txt"}}}).dump(),
       badRoot(" ~/notes.txt", "~/notes.txt is a file, not a folder.")},
      {"an empty entry", settings({{"roots", {"  "}}}).dump(),
       badRoot("  ", "Type a folder to add, such as ~/Documents.")},
      {"a relative path", settings({{"roots", {"Documents"}}}).dump(),
       badRoot("Documents", "Write the folder as ~/Documents or as a full path.")},
      {"outside home", settings({{"roots", {outside}}}).dump(),
       badRoot(outside, outside + " isn't inside your home folder. Brevanto tidies only folders "
                                  "in it.")},
      {"climbing out of home", settings({{"roots", {"~/../outside"}}}).dump(),
       badRoot("~/../outside", outside + " isn't inside your home folder. Brevanto tidies only "
                                         "folders in it.")},
      {"the first bad root stops it",
       settings({{"roots", {"~/Documents", nopeA, (tmp / "nope-b").string()}}}).dump(),
       badRoot(nopeA, "There is no folder at " + nopeA + ".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = call("POST", "/local/settings", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.answer);
  }
  EXPECT_EQ(testkit::ReadFile(cfg->FilePath()), before);
  EXPECT_EQ(rescans, 0);
}

// A default root is often a link to another disk; it is as much the user's folder as any, and
// must not block saving the other settings.
TEST_F(LocalRoutes, ARootThatLinksOutOfHomeIsAccepted) {
  fs::remove(home / "Documents");
  if (!testkit::MakeFolderLink(tmp.AddDir("data-disk/Documents"), home / "Documents")) {
    if (testkit::RunningUnderWine()) GTEST_SKIP() << "Wine makes no symbolic links";
    FAIL() << "no symbolic link could be made (on Windows: is developer mode on?)";
  }
  ASSERT_TRUE(cfg->Update([&](ConfigData& d) {
    d.settings.roots = {(home / "Documents").string(), (home / "Downloads").string()};
  }));
  const json answer = callJSON(
      "POST", "/local/settings",
      settings({{"roots", {(home / "Documents").string(), "~/Downloads"}}, {"daily_time", "8:30"}})
          .dump());
  EXPECT_EQ(answer, (json{{"ok", true}, {"warning", ""}, {"merged", json::array()}}));
  EXPECT_EQ(cfg->Snapshot().settings.dailyTime, "8:30");
  EXPECT_EQ(
      cfg->Snapshot().settings.roots,
      (std::vector<std::string>{(home / "Documents").string(), (home / "Downloads").string()}));
  EXPECT_EQ(rescans, 0);
}

TEST_F(LocalRoutes, OverlappingRootsAreMergedAndTold) {
  tmp.AddDir("home/Documents/Work/2024");
  const std::string docs = (home / "Documents").string();
  const std::string work = (home / "Documents" / "Work").string();
  const std::string down = (home / "Downloads").string();
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::vector<std::string> saved;
    std::vector<std::string> merged;
  } cases[] = {
      {"a folder inside an earlier one",
       {"~/Documents", "~/Documents/Work"},
       {docs},
       {"~/Documents/Work is inside ~/Documents, so it was merged."}},
      {"a folder holding earlier ones takes the first one's place",
       {"~/Documents/Work", "~/Downloads", "~/Documents/Work/2024", "~/Documents"},
       {docs, down},
       {"~/Documents/Work/2024 is inside ~/Documents/Work, so it was merged.",
        "~/Documents/Work is inside ~/Documents, so it was merged."}},
      {"the same folder written two ways",
       {"~/Downloads", down + "/", "~/Documents/./Work"},
       {down, work},
       {"~/Downloads is on the list twice, so it was kept once."}},
      {"the home folder holds them all",
       {"~/Downloads", "~"},
       {home.string()},
       {"~/Downloads is inside ~, so it was merged."}},
      {"apart", {"~/Downloads", "~/Documents/Work"}, {down, work}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = callJSON("POST", "/local/settings", settings({{"roots", c.roots}}).dump());
    EXPECT_EQ(answer["merged"], json(c.merged));
    EXPECT_EQ(cfg->Snapshot().settings.roots, c.saved);
    // The check the dashboard makes when a folder is added gives the same list and saves nothing.
    ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.settings.roots = {}; }));
    EXPECT_EQ(callJSON("POST", "/local/roots/check", json{{"roots", c.roots}}.dump()),
              (json{{"ok", true}, {"roots", c.saved}, {"merged", c.merged}}));
    EXPECT_TRUE(cfg->Snapshot().settings.roots.empty());
  }
}

TEST_F(LocalRoutes, CheckingRootsRefusesLikeSavingAndSavesNothing) {
  const std::string before = testkit::ReadFile(cfg->FilePath());
  const std::string nope = (tmp / "nope").string();
  Response r = call("POST", "/local/roots/check", json{{"roots", {"~/Documents", nope}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      json::parse(r.body),
      (json{{"error", "There is no folder at " + nope + "."}, {"field", "roots"}, {"root", nope}}));
  for (const char* body : {"{", R"({"roots":"~"})", R"({"roots":[1]})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/local/roots/check", body).status, 400);
  }
  EXPECT_EQ(testkit::ReadFile(cfg->FilePath()), before);
  EXPECT_EQ(rescans, 0);
}

TEST_F(LocalRoutes, SettingsAreExpandedCleanedAndSaved) {
  const json body = settings({{"roots", {" ~/Documents ", "~\\Downloads"}},
                              {"daily_time", "7:5"},
                              {"ai_snippets", true},
                              {"include_code", true},
                              {"desktop_alert", true}});
  EXPECT_EQ(callJSON("POST", "/local/settings", body.dump()),
            (json{{"ok", true}, {"warning", ""}, {"merged", json::array()}}));
  const Settings s = cfg->Snapshot().settings;
  EXPECT_EQ(s.roots, (std::vector<std::string>{(home / "Documents").string(),
                                               (home / "Downloads").string()}));
  EXPECT_EQ(s.dailyTime, "7:5");
  EXPECT_TRUE(s.dailyNudge);
  EXPECT_TRUE(s.aiSnippets);
  EXPECT_TRUE(s.includeCode);
  EXPECT_TRUE(s.desktopAlert);
  EXPECT_EQ(s.largeMB, 100);
  // Saved to the file, not only in memory.
  auto reloaded = LoadConfig(cfg->Snapshot().dataDir, home);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Snapshot().settings.roots, s.roots);
  EXPECT_EQ(callJSON("GET", "/local/state")["settings"]["daily_time"], "7:5");
}

TEST_F(LocalRoutes, LargeDeckThresholdHasAFloorOfTen) {
  // A null here stands for leaving the key out of the body; it is not sent as a JSON null. The
  // pair 10 and 11 pins the edge: 10 is stored as 10 and 11 stays 11, while 0, -5 and a missing
  // key all become 10.
  for (const json& large : {json(0), json(-5), json(nullptr), json(10), json(11)}) {
    SCOPED_TRACE(large.dump());
    json body = settings();
    if (large.is_null()) {
      body.erase("large_mb");
    } else {
      body["large_mb"] = large;
    }
    ASSERT_EQ(call("POST", "/local/settings", body.dump()).status, 200);
    // A missing key counts as 0 and so ends at the floor: max(10, 0) is 10.
    EXPECT_EQ(cfg->Snapshot().settings.largeMB,
              std::max<int64_t>(10, large.is_null() ? 0 : large.get<int64_t>()));
  }
}

// The counter is a running total over four posts: 1, 1, 1, 2. It is read right after each answer,
// so the rescan has to be requested before the route returns.
TEST_F(LocalRoutes, OnlyChangedRootsStartARescan) {
  const std::string docs = (home / "Documents").string();
  const std::string down = (home / "Downloads").string();
  ASSERT_EQ(postSettings({{"roots", {docs, down}}}).status, 200);
  EXPECT_EQ(rescans, 1);
  ASSERT_EQ(postSettings({{"roots", {docs, down}}, {"large_mb", 50}}).status, 200);
  EXPECT_EQ(rescans, 1);  // same roots, same order
  ASSERT_EQ(postSettings({{"roots", {"~/Documents", "~/Downloads"}}}).status, 200);
  EXPECT_EQ(rescans, 1);  // the same roots once expanded
  ASSERT_EQ(postSettings({{"roots", {down, docs}}}).status, 200);
  EXPECT_EQ(rescans, 2);  // order counts
}

TEST_F(LocalRoutes, AutostartFollowsTheSettingAndReportsFailureAsAWarning) {
  EXPECT_EQ(callJSON("POST", "/local/settings", settings({{"autostart", true}}).dump())["warning"],
            "");
  EXPECT_TRUE(install.AutostartOn());
  EXPECT_EQ(callJSON("GET", "/local/state")["autostart"], true);

  EXPECT_EQ(callJSON("POST", "/local/settings", settings({{"autostart", false}}).dump())["warning"],
            "");
  EXPECT_FALSE(install.AutostartOn());
  EXPECT_EQ(callJSON("GET", "/local/state")["autostart"], false);

  // The login entry cannot be written: the settings are saved all the same.
  install.BlockAutostart();
  const json answer =
      callJSON("POST", "/local/settings", settings({{"autostart", true}, {"large_mb", 77}}).dump());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["warning"].get<std::string>().rfind("Start at login: ", 0), 0u) << answer.dump();
  EXPECT_GT(answer["warning"].get<std::string>().size(), 16u);
  EXPECT_TRUE(cfg->Snapshot().settings.autostart);
  EXPECT_EQ(cfg->Snapshot().settings.largeMB, 77);
}

TEST_F(LocalRoutes, DemoModeStoresTheAutostartWishAndNeverInstalls) {
  cfg->ChangeInMemory([](ConfigData& d) { d.demo = true; });
  EXPECT_EQ(callJSON("POST", "/local/settings", settings({{"autostart", true}}).dump()),
            (json{{"ok", true}, {"warning", ""}, {"merged", json::array()}}));
  EXPECT_TRUE(cfg->Snapshot().settings.autostart);
  EXPECT_FALSE(install.AutostartOn());

  const Response r = call("POST", "/local/install");
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(fs::exists(platform::installDir()));
  EXPECT_EQ(agent->RelaunchPath(), "");
}

TEST_F(LocalRoutes, InstallCopiesTheProgramThenQuitsForTheRelaunch) {
  EXPECT_EQ(callJSON("POST", "/local/install"), (json{{"ok", true}}));
  const fs::path installed = install.Program();
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_EQ(agent->RelaunchPath(), installed.string());
  EXPECT_EQ(quits, 0);  // not before the answer is out
  EXPECT_TRUE(testkit::WaitFor([&] { return quits > 0; }));
}

TEST_F(LocalRoutes, InstallFailureIsA500WithTheCause) {
  install.BlockInstall();
  const Response r = call("POST", "/local/install");
  EXPECT_EQ(r.status, 500);
  const json body = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(body["error"].get<std::string>().empty()) << r.body;
  EXPECT_EQ(agent->RelaunchPath(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(quits, 0);
}

TEST_F(LocalRoutes, UnlinkForgetsTheLinkEvenWhenTheServiceFails) {
  cloud->unlinkError = Error{Errc::Internal, "service down"};
  // Uses Update and not ChangeInMemory because the link has to be in the file first; otherwise the
  // searches of the file at the end would pass without anything having been removed.
  ASSERT_TRUE(cfg->Update([](ConfigData& d) {
    d.deviceID = "dev-1";
    d.deviceToken = "secret-device-token";
    d.account = "sam@example.com";
  }));
  EXPECT_EQ(callJSON("GET", "/local/state")["account"], "sam@example.com");
  EXPECT_EQ(callJSON("POST", "/local/unlink"), (json{{"ok", true}}));
  // The service was still asked, once, before its failure was ignored.
  EXPECT_EQ(cloud->unlinks, 1);
  const json st = callJSON("GET", "/local/state");
  EXPECT_EQ(st["account"], "");
  EXPECT_EQ(st["link"], (json{{"status", "idle"}}));
  const std::string file = testkit::ReadFile(cfg->FilePath());
  EXPECT_EQ(file.find("secret-device-token"), std::string::npos);
  EXPECT_EQ(file.find("sam@example.com"), std::string::npos);
}

// The folder is created on demand, and the fake shell records the path it was asked to show
// instead of opening a window.
TEST_F(LocalRoutes, RevealBinMakesTheFolderAndShowsIt) {
  EXPECT_EQ(callJSON("POST", "/local/reveal-bin"), (json{{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(home / "Brevanto Bin"));
  EXPECT_EQ(shell->revealed, (std::vector<std::string>{(home / "Brevanto Bin").string()}));
}

TEST_F(LocalRoutes, LANListsPairingLinksAndNullWhenNoAddress) {
  // With no address the value is null, not an empty list, and the dashboard's code has to expect
  // that.
  EXPECT_EQ(callJSON("GET", "/local/lan"), (json{{"addresses", nullptr}}));
  addresses = {{"192.168.1.20", "Same Wi-Fi"}, {"100.101.102.103", "Tailscale"}};
  const json lan = callJSON("GET", "/local/lan");
  const ConfigData snap = cfg->Snapshot();
  ASSERT_EQ(lan["addresses"].size(), 2u);
  EXPECT_EQ(lan["addresses"][0]["label"], "Same Wi-Fi");
  // The pairing link carries the configured port and the LAN token, so anyone who has the link can
  // pair.
  EXPECT_EQ(lan["addresses"][0]["url"],
            "http://192.168.1.20:" + std::to_string(snap.port) + "/m?k=" + snap.lanToken);
  EXPECT_EQ(lan["addresses"][1]["label"], "Tailscale");
  EXPECT_EQ(lan["addresses"][0]["qr"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
}

TEST_F(LocalRoutes, LANResetUnpairsPhonesAtOnceAndNeverLogsTheToken) {
  // Created before the first request so that it covers every step below, including the reset
  // itself.
  LogCapture log;
  addresses = {{"192.168.1.20", "Same Wi-Fi"}};
  const std::string old = cfg->Snapshot().lanToken;
  // Sends a request the way a paired phone would: from a LAN address, with the token in the
  // pairing cookie and no dashboard header.
  auto phoneStatus = [&](const std::string& token) {
    Request req = MakeRequest("GET", "/api/status", kPhone, "192.168.1.10:4848");
    req.headers.Add("Cookie", std::string(kPairingCookie) + "=" + token);
    return site(req).status;
  };
  // The old token has to work first, or the 401 after the reset would say nothing about the reset.
  ASSERT_EQ(phoneStatus(old), 200);

  const std::string before = callJSON("GET", "/local/lan").dump();
  EXPECT_EQ(callJSON("POST", "/local/lan/reset"), (json{{"ok", true}}));
  const std::string fresh = cfg->Snapshot().lanToken;
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(phoneStatus(old), 401);
  EXPECT_EQ(phoneStatus(fresh), 200);
  const json after = callJSON("GET", "/local/lan");
  EXPECT_NE(after["addresses"][0]["url"].get<std::string>().find("k=" + fresh), std::string::npos);
  // Confirms that the link really carried the old token before the reset, so the change seen
  // afterwards is a real one.
  EXPECT_NE(before.find(old), std::string::npos);
  // Saved: a restart keeps the new token.
  EXPECT_EQ((*LoadConfig(cfg->Snapshot().dataDir, home))->Snapshot().lanToken, fresh);

  const std::string logged = log.Text();
  EXPECT_EQ(logged.find(old), std::string::npos) << logged;
  EXPECT_EQ(logged.find(fresh), std::string::npos) << logged;
}

TEST_F(LocalRoutes, OnlyLocalCallersWithTheHeaderReachIt) {
  struct Case {
    const char* name;
    Request req;
    int status;
  } cases[] = {
      {"from the LAN", MakeRequest("GET", "/local/state", kPhone, "192.168.1.10:4848"), 403},
      {"a foreign host name", MakeRequest("GET", "/local/lan", "127.0.0.1:50123", "evil.example"),
       403},
      {"a post without the header", MakeRequest("POST", "/local/lan/reset"), 403},
      {"an unknown path", MakeRequest("GET", "/local/nope"), 404},
      {"the wrong method", MakeRequest("GET", "/local/settings"), 405},
  };
  const std::string token = cfg->Snapshot().lanToken;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = site(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find(token), std::string::npos);
  }
  // Every POST route refuses a caller without the header, before doing anything.
  for (const char* path :
       {"/local/settings", "/local/roots/check", "/local/lan/reset", "/local/reveal-bin",
        "/local/install", "/local/onboarded", "/local/unlink", "/local/quit"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(site(MakeRequest("POST", path)).status, 403);
    Request lan = MakeRequest("POST", path, kPhone, "192.168.1.10:4848");
    lan.headers.Add("X-Brevanto", "1");
    lan.headers.Add("Cookie", std::string(kPairingCookie) + "=" + token);
    EXPECT_EQ(site(lan).status, 403);
  }
  EXPECT_EQ(cfg->Snapshot().lanToken, token);
  EXPECT_TRUE(shell->revealed.empty());
  EXPECT_EQ(cloud->unlinks, 0);
  EXPECT_FALSE(fs::exists(platform::installDir()));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace brevanto::web
