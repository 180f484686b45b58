// "POST /api/ai/{id}" through the phone routes, with the real cloud client asking the cloud
// service double.
#include <thread>

#include "app/web_deps.h"
#include "cloud/cloud_client.h"
#include "platform/platform.h"
#include "support/fake_cloud.h"
#include "web/phone_fixture.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::CloudAnswer;

class PhoneAI : public testkit::PhoneFixture {
 protected:
  testkit::FakeCloudService service;

  void SetUp() override {
    PhoneFixture::SetUp();
    ASSERT_TRUE(service.Ok());
    cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = service.URL(); });
    api = nullptr;
    agent.reset();
    agent = std::move(*Agent::New(
        cfg, "1.0.0", {shell, std::make_shared<CloudClient>(cfg, "1.0.0"), clock.AsClock()}));
    api = web::phoneMux(PhoneDepsOf(*agent));
  }
  void link() {
    ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.deviceToken = "tok"; }));
    service.SetToken("tok");
  }
  void snippets(bool on) {
    ASSERT_TRUE(cfg->Update([&](ConfigData& d) { d.settings.aiSnippets = on; }));
  }
  std::string ask(int64_t id) { return "/api/ai/" + std::to_string(id); }
  json lastAsked() { return service.Requests("/api/v1/ai/suggest").back().JSON(); }
  json queued(int64_t id) {
    const json all = callJSON("GET", "/api/queue?n=30");
    for (const auto& it : all["items"]) {
      if (it["id"] == id) return it;
    }
    return nullptr;
  }
};

TEST_F(PhoneAI, AnUnlinkedComputerAnswers412WithoutAskingTheService) {
  file("Downloads/notes.txt", "hello", 3);
  agent->Scan();
  const int64_t id = idOf("notes.txt");
  EXPECT_EQ(callJSON("POST", ask(id), "", 412)["error"],
            "Connect Brevanto to a free account on your computer to use AI advice.");
  link();
  EXPECT_EQ(callJSON("POST", "/api/ai/x", "", 400)["error"], "bad id");
  EXPECT_EQ(callJSON("POST", "/api/ai/99999", "", 404)["error"], "not found");
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(PhoneAI, TheServiceIsToldWhatTheItemIsAndASnippetOnlyWhenAllowed) {
  link();
  // A text of more than 1500 bytes whose 1500th byte falls inside a two-byte character.
  std::string text = std::string(1499, 'a') + "\u00e9" + std::string(9000, 'b');
  file("Downloads/notes.txt", text, 3);
  file("Downloads/photo.jpg", "not really a photo", 3);
  file("Downloads/stuff/inside.txt", "x", 3);
  agent->Scan();

  snippets(true);
  const int64_t notes = idOf("notes.txt");
  const json card = queued(notes);
  ASSERT_EQ(callJSON("POST", ask(notes))["ai"]["source"], "ai");
  json sent = lastAsked();
  // nlohmann's json sorts keys, so the order is checked on the raw body.
  const std::string raw = service.Requests("/api/v1/ai/suggest").back().body;
  size_t at = 0;
  for (const char* key : {"\"name\"", "\"kind\"", "\"ext\"", "\"size\"", "\"modified\"",
                          "\"first_seen\"", "\"folder\"", "\"root\"", "\"duplicates\"",
                          "\"snippet\"", "\"os\"", "\"rule_suggestion\""}) {
    const size_t found = raw.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << raw.substr(0, 300);
    at = found;
  }
  EXPECT_EQ(sent["name"], "notes.txt");
  EXPECT_EQ(sent["kind"], "document");
  EXPECT_EQ(sent["ext"], "txt");
  EXPECT_EQ(sent["size"], text.size());
  EXPECT_EQ(sent["modified"], LocalDay(clock.Now() - std::chrono::hours(72)));
  EXPECT_EQ(sent["first_seen"], LocalDay(clock.Now()));
  EXPECT_EQ(sent["folder"], "~/Downloads");
  EXPECT_EQ(sent["root"], "Downloads");
  EXPECT_EQ(sent["duplicates"], 0);
  EXPECT_FALSE(sent.contains("project"));
  EXPECT_EQ(sent["snippet"], std::string(1499, 'a'));
  EXPECT_EQ(sent["os"], platform::OSName());
  const json& rule = card["suggest"];
  EXPECT_EQ(sent["rule_suggestion"], rule["action"].get<std::string>() + " " +
                                         rule.value("dest", "") + " \u2014 " +
                                         rule["reason"].get<std::string>());

  struct Case {
    const char* name;
    bool snippets;
    bool wantSnippet;
    const char* ext;
    bool project;
  } cases[] = {{"notes.txt", false, false, "txt", false},
               {"photo.jpg", true, false, "jpg", false},
               {"stuff", true, false, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    snippets(c.snippets);
    ASSERT_EQ(call("POST", ask(idOf(c.name))).status, 200);
    sent = lastAsked();
    EXPECT_EQ(sent.contains("snippet"), c.wantSnippet);
    EXPECT_EQ(sent["ext"], c.ext);
    EXPECT_EQ(sent.contains("project"), c.project);
  }
}

TEST_F(PhoneAI, ServiceErrorsReachThePhoneAndOtherFailuresAre502) {
  link();
  file("Downloads/notes.txt", "hello", 3);
  agent->Scan();
  const int64_t id = idOf("notes.txt");
  struct Case {
    const char* name;
    CloudAnswer answer;
    int status;
    const char* error;
  } cases[] = {
      {"service message", {429, R"({"error":"Slow down."})"}, 429, "Slow down."},
      {"reason phrase", {429, ""}, 429, "Too Many Requests"},
      {"not JSON", {200, "<html>ok</html>"}, 502, "AI is unavailable right now."},
      {"cut short",
       {200, R"({"action":"bin","reason":"old"})", {}, "", true},
       502,
       "AI is unavailable right now."},
      {"wrong type", {200, R"({"action":"bin","reason":7})"}, 502, "AI is unavailable right now."},
      {"no action", {200, R"({"reason":"r"})"}, 502, "AI is unavailable right now."},
      {"two MiB",
       {200, R"({"action":"bin","reason":")" + std::string(2 << 20, 'r') + "\"}"},
       502,
       "AI is unavailable right now."},
      {"device refused",
       {401, R"({"error":"unknown device"})"},
       502,
       "AI is unavailable right now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.Once("/api/v1/ai/suggest", c.answer);
    EXPECT_EQ(callJSON("POST", ask(id), "", c.status)["error"], c.error);
  }
  // Nothing wrong was kept, and the phone is still served.
  EXPECT_FALSE(queued(id).contains("ai"));
  cfg->ChangeInMemory([](ConfigData& d) { d.cloud = "http://127.0.0.1:9"; });
  EXPECT_EQ(callJSON("POST", ask(id), "", 502)["error"], "AI is unavailable right now.");
}

TEST_F(PhoneAI, AdviceIsStoredAndADestinationThatCannotBeUsedBecomesKeep) {
  link();
  file("Downloads/notes.txt", "hello", 3);
  file("Downloads/taxes.txt", "2024", 3);
  agent->Scan();

  service.SetAdvice({{"action", "file"},
                     {"dest", "../../etc"},
                     {"reason", "Belongs with the system."},
                     {"confidence", 0.9},
                     {"source", "model-x"}});
  const int64_t notes = idOf("notes.txt");
  const json refused = {{"action", "keep"},
                        {"reason", "Belongs with the system."},
                        {"confidence", 0.9},
                        {"source", "ai"}};
  EXPECT_EQ(callJSON("POST", ask(notes))["ai"], refused);
  EXPECT_EQ(queued(notes)["ai"], refused);

  // A usable folder stays, and filing without a destination follows it.
  service.SetAdvice({{"action", "file"}, {"dest", "Documents/Taxes"}, {"reason", "A tax note."}});
  const int64_t taxes = idOf("taxes.txt");
  EXPECT_EQ(callJSON("POST", ask(taxes))["ai"], (json{{"action", "file"},
                                                      {"dest", "Documents/Taxes"},
                                                      {"reason", "A tax note."},
                                                      {"source", "ai"}}));
  EXPECT_EQ(json::parse(decide(taxes, "file")), (json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(home / "Documents/Taxes/taxes.txt"));
}

TEST_F(PhoneAI, ACallerThatGoesAwayEndsTheCall) {
  link();
  file("Downloads/notes.txt", "hello", 3);
  agent->Scan();
  const int64_t id = idOf("notes.txt");
  service.Script("/api/v1/ai/suggest", {.never = true});
  std::stop_source gone;
  web::Response r;
  std::thread phone([&] {
    auto req = testkit::MakeRequest("POST", ask(id));
    req.stop = gone.get_token();
    r = api(req);
  });
  // The call ends before anything is checked, so a service never asked fails the test rather
  // than leaving the phone's thread running.
  const bool asked = service.WaitFor("/api/v1/ai/suggest");
  gone.request_stop();
  phone.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.status, 502);
}

}  // namespace
}  // namespace brevanto
