// The phone API through the real server on a loopback port: a paired phone (cookie) and the
// local browser, with the files checked on disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "app/web_deps.h"
#include "support/fakes.h"
#include "support/http_client.h"
#include "support/loopback_peers.h"
#include "support/temp_dir.h"
#include "support/trash_probe.h"
#include "web/desktop_api.h"
#include "web/phone_api.h"
#include "web/routes.h"
#include "web/server.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::RawConn;
using testkit::RawResponse;

// A 1x1 PNG.
const unsigned char kPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
    0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class PhoneOverHTTP : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path home = tmp.AddDir("home");
  testkit::TrashProbe trash{tmp / "xdg"};
  testkit::LoopbackCallersAreThisProcess peers;  // every caller here is this test
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<web::Server> server;
  int port = 0;

  void SetUp() override {
    tmp.AddFile("home/Downloads/old-installer.exe", std::string(3000, 'm'));
    tmp.AddFile("home/Downloads/notes.txt", "remember the milk\n");
    tmp.AddFile("home/Pictures/dot.png",
                std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG));
    cfg = *LoadConfig(tmp.AddDir("data"), home);
    agent =
        std::move(*Agent::New(cfg, "1.0.0", {std::make_shared<testkit::FakeShell>(), nullptr, {}}));
    agent->Scan();
    server = std::make_unique<web::Server>(
        web::BuildRouter(cfg, web::phoneMux(PhoneDepsOf(*agent)), web::localMux({"1.0.0", [] {}})),
        web::Server::Options{});
    auto listener = platform::ListenTCP4(0);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(server->Start(std::move(*listener)));
    port = server->Port();
  }
  void TearDown() override { (void)server->Shutdown(3s); }

  // host "phone" sends the LAN address a phone would use; "local" the loopback name.
  RawResponse send(const std::string& who, const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& body = "") {
    RawConn c(port);
    EXPECT_TRUE(c.Ok());
    // Both callers connect to the same port and differ only in the Host header. Anything other
    // than "phone" counts as the local browser.
    const std::string host = who == "phone" ? "192.168.1.20" : "127.0.0.1";
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                      std::to_string(port) + "\r\n" + headers;
    // A POST states its length even when the body is empty, as "Content-Length: 0", so the server
    // knows where the request ends.
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    // A HEAD answer has no body even if it states a length, so the reader must be told not to wait
    // for one.
    auto r = c.Read(method == "HEAD");
    EXPECT_TRUE(r.has_value());
    // A failed read is recorded above, and the empty response lets the test go on to its own
    // checks instead of dereferencing nothing.
    return r.value_or(RawResponse{});
  }

  std::string cookie;  // the phone's, once paired
  RawResponse phone(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    // With no cookie set the header is left out altogether, which is how the unpaired requests are
    // made.
    std::string headers = cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
    // The API wants X-Brevanto on a POST: the pairing test sends one with a good cookie but
    // without this header and gets 403.
    if (method == "POST") headers += "X-Brevanto: 1\r\nContent-Type: application/json\r\n";
    return send("phone", method, target, headers, body);
  }
  // Looks an item up by file name through the queue, so the cookie must be set first. Returns 0
  // when the name is not listed; 30 is more than the files the fixture creates.
  int64_t idOf(const std::string& name) {
    const json queue = json::parse(phone("GET", "/api/queue?n=30").body);
    for (const auto& it : queue["items"]) {
      if (it["name"] == name) return it["id"];
    }
    return 0;
  }
};

TEST_F(PhoneOverHTTP, PairingOpensThePhoneAPIAndOnlyIt) {
  EXPECT_EQ(phone("GET", "/api/status").status, 401);
  EXPECT_EQ(phone("GET", "/m").status, 401);
  EXPECT_EQ(phone("GET", "/m?k=wrong").status, 401);

  const std::string token = cfg->Snapshot().lanToken;
  const auto paired = phone("GET", "/m?k=" + token);
  // The redirect to plain /m takes the token out of the address once the cookie carries it.
  EXPECT_EQ(paired.status, 302);
  EXPECT_EQ(paired.Header("location"), "/m");
  const std::string setCookie = paired.Header("set-cookie");
  // The cookie's value is the token itself, and 31536000 seconds is 365 days.
  EXPECT_EQ(setCookie,
            "brevanto_lan=" + token + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  // Keeps only the part before the first semicolon, "brevanto_lan=" and the token, because a
  // browser sends back the name and value without the attributes.
  cookie = setCookie.substr(0, setCookie.find(';'));

  EXPECT_EQ(phone("GET", "/m").status, 200);
  const auto status = phone("GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("x-frame-options"), "DENY");
  // Uses send() directly because phone() would add the X-Brevanto header whose absence is being
  // tested.
  EXPECT_EQ(send("phone", "POST", "/api/rescan", "Cookie: " + cookie + "\r\n").status, 403);
  EXPECT_EQ(phone("GET", "/local/ping").status, 403);
  EXPECT_EQ(send("local", "GET", "/api/status").status, 200);  // the computer's own browser

  // A new token unpairs every phone.
  ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.lanToken = "another-token-of-32-characters-x"; }));
  // The cookie still holds the old token and the server was not restarted, so the token must be
  // checked against the current configuration on each request.
  EXPECT_EQ(phone("GET", "/api/status").status, 401);
}

TEST_F(PhoneOverHTTP, DecideUndoBinRestoreAndEmptyWithTheFilesOnDisk) {
  cookie = "brevanto_lan=" + cfg->Snapshot().lanToken;
  const int64_t exe = idOf("old-installer.exe");
  const int64_t notes = idOf("notes.txt");
  ASSERT_NE(exe, 0);

  EXPECT_EQ(phone("POST", "/api/decide", json{{"id", exe}, {"action", "bin"}}.dump()).body,
            "{\"ok\":true}\n");
  EXPECT_TRUE(fs::exists(home / "Brevanto Bin/old-installer.exe"));
  EXPECT_FALSE(fs::exists(home / "Downloads/old-installer.exe"));

  const auto undo = json::parse(phone("POST", "/api/undo").body);
  EXPECT_EQ(undo["item"]["status"], "pending");
  EXPECT_TRUE(fs::exists(home / "Downloads/old-installer.exe"));

  ASSERT_EQ(phone("POST", "/api/decide", json{{"id", exe}, {"action", "bin"}}.dump()).status, 200);
  ASSERT_EQ(phone("POST", "/api/decide", json{{"id", notes}, {"action", "bin"}}.dump()).status,
            200);
  const auto bin = json::parse(phone("GET", "/api/bin").body);
  ASSERT_EQ(bin["items"].size(), 2u);
  int64_t notesEntry = 0;
  for (const auto& e : bin["items"]) {
    if (e["name"] == "notes.txt") notesEntry = e["id"];
  }
  EXPECT_EQ(phone("POST", "/api/bin/restore", json{{"id", notesEntry}}.dump()).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(testkit::ReadFile(home / "Downloads/notes.txt"), "remember the milk\n");

  EXPECT_EQ(phone("POST", "/api/bin/empty").body, "{\"bytes\":3000,\"count\":1,\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(home / "Brevanto Bin/old-installer.exe"));
  const fs::path binned = home / "Brevanto Bin" / "old-installer.exe";
  EXPECT_TRUE(trash.Holds(binned));
  if (const fs::path copy = trash.Where(binned); !copy.empty()) {
    EXPECT_EQ(testkit::ReadFile(copy), std::string(3000, 'm'));
  }
  const std::string log = testkit::ReadFile(home / "Brevanto Bin/_moved.csv");
  EXPECT_NE(log.find("old-installer.exe"), std::string::npos);
}

TEST_F(PhoneOverHTTP, ThumbnailsFullImagesAndTextPreviews) {
  cookie = "brevanto_lan=" + cfg->Snapshot().lanToken;
  const int64_t png = idOf("dot.png");
  const auto thumb = phone("GET", "/api/thumb/" + std::to_string(png));
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.Header("content-type"), "image/jpeg");
  // These are the opening bytes of a JPEG, so the PNG was really converted and not just
  // relabelled.
  EXPECT_EQ(thumb.body.substr(0, 3), "\xFF\xD8\xFF");
  const auto full = phone("GET", "/api/full/" + std::to_string(png));
  EXPECT_EQ(full.status, 200);
  // The full image has the same size as the file on disk, unlike the converted thumbnail.
  EXPECT_EQ(full.body.size(), sizeof kPNG);
  const auto text = phone("GET", "/api/text/" + std::to_string(idOf("notes.txt")));
  EXPECT_EQ(json::parse(text.body)["text"], "remember the milk\n");
  EXPECT_EQ(phone("GET", "/api/thumb/" + std::to_string(idOf("notes.txt"))).status, 404);
}

TEST_F(PhoneOverHTTP, HostileRequestsGetTheir4xxAndTheServerStaysUp) {
  cookie = "brevanto_lan=" + cfg->Snapshot().lanToken;
  // 70 * 1024 is 71680 opening brackets: a large body that is also endlessly nested, broken JSON.
  EXPECT_EQ(phone("POST", "/api/decide", std::string(70 * 1024, '[')).status, 400);
  // The bytes ff and fe never occur in valid UTF-8.
  EXPECT_EQ(phone("POST", "/api/decide", "{\"id\":1,\"action\":\"\xff\xfe\"}").status, 400);
  // An id of -1 is a proper integer that matches no item, so it gives 404; 1e30 does not fit in 64
  // bits and is refused as malformed with 400.
  EXPECT_EQ(phone("POST", "/api/decide", "{\"id\":-1,\"action\":\"bin\"}").status, 404);
  EXPECT_EQ(phone("POST", "/api/decide", "{\"id\":1e30,\"action\":\"bin\"}").status, 400);
  EXPECT_EQ(phone("GET", "/api/queue?deck=x%27%3B%20DROP%20TABLE%20items%3B--").status, 400);
  // A traversal is cleaned away (a redirect to the clean path), never served.
  const auto traversal = phone("GET", "/assets/..%2f..%2fetc%2fpasswd");
  // With %2f decoded the path is /assets/../../etc/passwd, which cleans to /etc/passwd. The answer
  // is only a redirect there, with no file content.
  EXPECT_EQ(traversal.status, 301);
  EXPECT_EQ(traversal.Header("location"), "/etc/passwd");
  // An id too large for any item is skipped; a query too large for the header limit is refused.
  EXPECT_EQ(phone("GET", "/api/queue?exclude=" + std::string(20000, '9')).status, 200);
  // The limit on the request head therefore lies somewhere between the 20000 digits accepted above
  // and these 40000.
  EXPECT_EQ(phone("GET", "/api/queue?exclude=" + std::string(40000, '9')).status, 431);
  const int64_t exe = idOf("old-installer.exe");
  EXPECT_EQ(phone("POST", "/api/decide",
                  json{{"id", exe}, {"action", "file"}, {"dest", "../../../tmp"}}.dump())
                .status,
            400);
  // A refused destination must leave the file where it was, not half moved.
  EXPECT_TRUE(fs::exists(home / "Downloads/old-installer.exe"));
  EXPECT_EQ(phone("GET", "/api/status").status, 200);
}

}  // namespace
}  // namespace brevanto
