#include "cloud/cloud_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/fake_cloud.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::CloudAnswer;
using testkit::FakeCloudService;

class CloudClientTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  FakeCloudService service;
  std::shared_ptr<Config> cfg;
  std::unique_ptr<CloudClient> client;

  void SetUp() override {
    ASSERT_TRUE(service.Ok());
    cfg = *LoadConfig(tmp.AddDir("data"), tmp.AddDir("home"));
    cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = service.URL(); });
    client = std::make_unique<CloudClient>(cfg, "1.0.0");
  }
  void link(const std::string& token = "tok") {
    cfg->ChangeInMemory([&](ConfigData& d) { d.deviceToken = token; });
    service.SetToken(token);
  }
};

// Each operation, with the request it must make.
struct Operation {
  const char* name;
  std::function<bool(CloudClient&)> call;  // true on success
  const char* method;
  const char* path;
  bool token;
  const char* body;  // JSON text, compared as a value; "" for none
};

std::vector<Operation> operations() {
  const std::vector<DailyRow> rows = {{"2025-03-08", "binned", "photo", 2, 300},
                                      {"2025-03-09", "kept", "video", 1, 40}};
  const Totals totals{.pending = 7, .pendingB = 900, .newPending = 3};
  AIRequest ai{.name = "a.txt", .kind = "document", .ext = "txt", .os = "Linux"};
  // The system the program runs on names itself.
  static const std::string startBody =
      R"({"name":"desk","os":")" + std::string(platform::OSName()) + R"(","version":"1.0.0"})";
  return {
      {"version", [](CloudClient& c) { return c.LatestVersion({}).has_value(); }, "GET",
       "/api/v1/version", false, ""},
      {"start", [](CloudClient& c) { return c.StartLink({}, "desk").has_value(); }, "POST",
       "/api/v1/device/start", false, startBody.c_str()},
      {"poll", [](CloudClient& c) { return c.PollLink({}, "dc-9", 30s).has_value(); }, "POST",
       "/api/v1/device/poll", false, R"({"device_code":"dc-9"})"},
      {"pair", [](CloudClient& c) { return c.PairCode({}).has_value(); }, "POST",
       "/api/v1/device/pair", true, "{}"},
      {"unlink", [](CloudClient& c) { return c.Unlink({}).has_value(); }, "POST",
       "/api/v1/device/unlink", true, "{}"},
      {"report", [=](CloudClient& c) { return c.Report({}, rows, totals).has_value(); }, "POST",
       "/api/v1/device/report", true,
       R"({"days":[{"day":"2025-03-08","action":"binned","kind":"photo","count":2,"bytes":300},
                   {"day":"2025-03-09","action":"kept","kind":"video","count":1,"bytes":40}],
           "pending":7,"pending_bytes":900,"new_pending":3})"},
      {"report without rows", [=](CloudClient& c) { return c.Report({}, {}, totals).has_value(); },
       "POST", "/api/v1/device/report", true,
       R"({"days":null,"pending":7,"pending_bytes":900,"new_pending":3})"},
      {"nudge", [](CloudClient& c) { return c.Nudge({}, 3, 9).has_value(); }, "POST",
       "/api/v1/device/nudge", true, R"({"new":3,"pending":9})"},
      {"ai", [=](CloudClient& c) { return c.AISuggest({}, ai, 45s).has_value(); }, "POST",
       "/api/v1/ai/suggest", true,
       R"({"name":"a.txt","kind":"document","ext":"txt","size":0,"modified":"",
           "first_seen":"","folder":"","root":"","duplicates":0,"os":"Linux",
           "rule_suggestion":""})"},
  };
}

TEST_F(CloudClientTest, EveryCallSendsExactlyItsMethodPathHeadersAndBody) {
  link();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    service.SetToken("tok");  // an unlink makes the service forget it
    const size_t before = service.Requests().size();
    EXPECT_TRUE(op.call(*client));
    const auto seen = service.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& r = seen.back();
    EXPECT_EQ(r.method, op.method);
    EXPECT_EQ(r.path, op.path);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "Brevanto/1.0.0 (" + std::string(platform::OSName()) + ")");
    EXPECT_EQ(r.Header("Authorization"), op.token ? "Bearer tok" : "");
    std::vector<std::string> want = {"host", "content-type", "user-agent"};
    if (op.token) want.emplace_back("authorization");
    if (std::string(op.method) == "POST") want.emplace_back("content-length");
    auto names = r.HeaderNames();
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    if (*op.body == '\0') {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.JSON(), json::parse(op.body));
    }
  }
}

TEST_F(CloudClientTest, TheAIRequestKeepsItsKeyOrderAndLeavesOutEmptyParts) {
  link();
  AIRequest full{.name = "site",
                 .kind = "project",
                 .ext = "",
                 .size = 5,
                 .modified = "2025-03-09",
                 .firstSeen = "2025-03-01",
                 .folder = "~/Code",
                 .root = "Code",
                 .duplicates = 1,
                 .project = ProjectInfo{.files = 3, .bytes = 5, .git = true},
                 .snippet = "hello",
                 .os = "Linux",
                 .ruleSuggestion = "keep  \u2014 Recent."};
  ASSERT_TRUE(client->AISuggest({}, full, 45s));
  EXPECT_EQ(service.Requests().back().body,
            R"({"name":"site","kind":"project","ext":"","size":5,"modified":"2025-03-09",)"
            R"("first_seen":"2025-03-01","folder":"~/Code","root":"Code","duplicates":1,)"
            R"("project":{"files":3,"bytes":5,"deps_bytes":0,"last_change":0,"git":true,)"
            R"("measured":0},"snippet":"hello","os":"Linux","rule_suggestion":)"
            "\"keep  \u2014 Recent.\"}");
}

TEST_F(CloudClientTest, ABaseURLWithOrWithoutFinalSlashesGivesTheSameURL) {
  for (const std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = service.URL() + suffix; });
    ASSERT_TRUE(client->LatestVersion({}));
    EXPECT_EQ(service.Requests().back().path, "/api/v1/version");
  }
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = "ftp://127.0.0.1/"; });
  EXPECT_FALSE(client->LatestVersion({}));
}

TEST_F(CloudClientTest, CallsThatNeedTheTokenSendNothingWithoutOne) {
  for (const Operation& op : operations()) {
    if (!op.token) continue;
    SCOPED_TRACE(op.name);
    EXPECT_FALSE(op.call(*client));
  }
  auto r = client->Report({}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::NotLinked);
  EXPECT_EQ(r.error().text, "not linked to an account");
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(CloudClientTest, RefusedTokenIsDeviceNotAuthorisedAndA401WithoutTokenAServiceError) {
  link("old");
  service.SetToken("new");
  auto report = client->Report({}, {}, {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code, Errc::DeviceNotAuthorised);
  EXPECT_EQ(report.error().text, "device not authorised");

  service.Script("/api/v1/device/start", {401, ""});
  auto start = client->StartLink({}, "desk");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().code, Errc::Service);
  EXPECT_EQ(start.error().status, 401);
  EXPECT_EQ(start.error().text, "cloud 401: Unauthorized");
  EXPECT_EQ(service.Requests().back().Header("Authorization"), "");
}

TEST_F(CloudClientTest, ErrorStatusesCarryTheServiceMessageOrTheReasonPhrase) {
  link();
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {429, R"({"error":"Slow down."})", "Slow down."},
      {429, "", "Too Many Requests"},
      {502, "<html>bad gateway</html>", "Bad Gateway"},
      {500, R"({"error":5})", "Internal Server Error"},
      {503, R"({"error":""})", "Service Unavailable"},
      {599, "", ""},
      {400, R"({"error":"x")" + std::string(2 << 20, 'y') + "\"}", "Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service.Once("/api/v1/ai/suggest", {c.status, c.body});
    auto r = client->AISuggest({}, AIRequest{}, 45s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::Service);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().text, "cloud " + std::to_string(c.status) + ": " + c.message);
  }
}

TEST_F(CloudClientTest, AnswersAreReadLeniently) {
  link();
  service.Once("/api/v1/version", {200, "{}"});
  EXPECT_EQ(client->LatestVersion({}).value_or("?"), "");
  service.Once("/api/v1/version", {200, R"({"latest":"2.0.1","notes":[1,{"x":null}]})"});
  EXPECT_EQ(client->LatestVersion({}).value_or("?"), "2.0.1");
  service.Once("/api/v1/version", {200, "null"});
  EXPECT_EQ(client->LatestVersion({}).value_or("?"), "");

  service.Once("/api/v1/device/start", {200, R"({"device_code":"d","user_code":null})"});
  auto start = client->StartLink({}, "desk");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->deviceCode, "d");
  EXPECT_EQ(start->userCode, "");
  EXPECT_EQ(start->interval, 0);
  EXPECT_EQ(start->expiresIn, 0);

  // Whatever the service calls its source, the advice is the AI's; a whole confidence is a number.
  service.SetAdvice({{"action", "file"},
                     {"dest", "Documents/Taxes"},
                     {"reason", "A tax form."},
                     {"confidence", 1},
                     {"source", "gpt"},
                     {"model", "x"}});
  auto ai = client->AISuggest({}, AIRequest{}, 45s);
  ASSERT_TRUE(ai);
  EXPECT_EQ(*ai, (Suggestion{Decision::File, "Documents/Taxes", "A tax form.", 1.0, "ai"}));

  // A 200 to a call that reads no answer counts, even when its body is cut short.
  service.Once("/api/v1/device/report", {200, R"({"ok":true})", 0ms, "", true});
  EXPECT_TRUE(client->Report({}, {}, {}));
}

TEST_F(CloudClientTest, BadAnswersAreErrorsAndNeverValues) {
  link();
  const std::string huge = R"({"latest":")" + std::string(2 << 20, '1') + "\"}";
  struct Case {
    const char* name;
    const char* path;
    CloudAnswer answer;
  } cases[] = {
      {"not JSON", "/api/v1/version", {200, "<html>hello</html>"}},
      {"empty", "/api/v1/version", {200, ""}},
      {"truncated", "/api/v1/version", {200, R"({"latest":"1.2.3"})", 0ms, "", true}},
      {"wrong type", "/api/v1/version", {200, R"({"latest":5})"}},
      {"not an object", "/api/v1/version", {200, R"(["1.2.3"])"}},
      {"two MiB", "/api/v1/version", {200, huge}},
      {"text for a number", "/api/v1/device/start", {200, R"({"interval":"2"})"}},
      {"fraction for a whole number", "/api/v1/device/start", {200, R"({"expires_in":2.5})"}},
      {"number too large", "/api/v1/device/start", {200, R"({"interval":18446744073709551615})"}},
      {"no action", "/api/v1/ai/suggest", {200, R"({"reason":"r"})"}},
      {"unknown action", "/api/v1/ai/suggest", {200, R"({"action":"delete","reason":"r"})"}},
      {"text confidence", "/api/v1/ai/suggest", {200, R"({"action":"bin","confidence":"high"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.Once(c.path, c.answer);
    Error err;
    if (std::string(c.path) == "/api/v1/version") {
      auto r = client->LatestVersion({});
      ASSERT_FALSE(r) << *r;
      err = r.error();
    } else if (std::string(c.path) == "/api/v1/device/start") {
      auto r = client->StartLink({}, "desk");
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = client->AISuggest({}, AIRequest{}, 45s);
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_EQ(err.code, Errc::Internal) << err.text;
    EXPECT_FALSE(err.text.empty());
  }
}

TEST_F(CloudClientTest, AStopRequestEndsACallThatIsWaitingForItsAnswer) {
  link();
  service.Script("/api/v1/ai/suggest", {.never = true});
  std::stop_source stop;
  Result<Suggestion> got = Fail("not yet");
  std::thread caller([&] { got = client->AISuggest(stop.get_token(), AIRequest{}, 45s); });
  ASSERT_TRUE(service.WaitFor("/api/v1/ai/suggest"));
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(got);
  // Ended by the stop request, not by a time limit.
  EXPECT_TRUE(got.error().text.ends_with(": canceled")) << got.error().text;

  // A stop requested before the call sends nothing.
  const size_t before = service.Requests().size();
  EXPECT_FALSE(client->LatestVersion(stop.get_token()));
  EXPECT_EQ(service.Requests().size(), before);
}

TEST_F(CloudClientTest, TheCallersLimitEndsACallThatTakesLonger) {
  service.Script("/api/v1/device/poll", {.body = R"({"status":"approved"})", .delay = 5s});
  auto r = client->PollLink({}, "dc", 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.ends_with(": timed out")) << r.error().text;
}

TEST_F(CloudClientTest, RedirectsAreFollowedButALoopIsAnError) {
  service.Script("/api/v1/version", {.status = 307, .location = "/v2/version"});
  service.Script("/v2/version", {200, R"({"latest":"3.0.0"})"});
  EXPECT_EQ(client->LatestVersion({}).value_or("?"), "3.0.0");

  service.Script("/v2/version", {.status = 302, .location = "/api/v1/version"});
  auto r = client->LatestVersion({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Internal);
  EXPECT_NE(r.error().text.find("redirect"), std::string::npos) << r.error().text;
}

TEST_F(CloudClientTest, ConnectionsAreKeptAliveAndSharedByConcurrentCalls) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->LatestVersion({}));
  EXPECT_EQ(service.Connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) good += client->LatestVersion({}).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

TEST_F(CloudClientTest, AnUnreachableServiceIsATransportError) {
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = "http://127.0.0.1:9"; });
  auto r = client->StartLink({}, "desk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::Internal);
  EXPECT_TRUE(r.error().text.starts_with("POST http://127.0.0.1:9/api/v1/device/start: "))
      << r.error().text;
}

// HTTPS with a certificate no one trusts is refused before anything is sent.
TEST_F(CloudClientTest, RefusesAServiceWhoseCertificateIsNotTrusted) {
  if (testkit::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's Schannel checks no server certificate: it leaves that to its callers, "
                    "and libcurl leaves it to Schannel.";
  }
  const testkit::TrustedTestCA stranger(testkit::TrustedTestCA::Trust::None);
  testkit::TLSFront front(stranger, service.Port());
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = front.URL(); });
  auto latest = client->LatestVersion({});
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().text.starts_with("GET " + front.URL() + "/api/v1/version: "))
      << latest.error().text;
  EXPECT_TRUE(service.Requests("/api/v1/version").empty());
}

}  // namespace
}  // namespace brevanto
