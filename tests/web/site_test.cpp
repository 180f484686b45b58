// The composed router: guards, pairing, pages, manifest and security headers, called without
// sockets.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "web/desktop_api.h"
#include "web/guards.h"
#include "web/json_io.h"
#include "web/routes.h"

namespace brevanto::web {
namespace {

using testkit::MakeRequest;

constexpr const char* kToken = "tok_abcdefghijklmnopqrstuvwxyz012";  // 32 characters
// The remote address decides between local and phone; the port is there because an address without
// one does not count as local.
constexpr const char* kLoopback = "127.0.0.1:50123";
constexpr const char* kPhone = "192.168.1.23:50123";

// Home and data directory are the same temporary folder, and the fixed token lets tests build
// matching cookies and pairing links.
std::shared_ptr<Config> testConfig(const std::filesystem::path& dataDir) {
  ConfigData d;
  d.dataDir = dataDir;
  d.home = dataDir;
  d.lanToken = kToken;
  d.port = 4848;
  return std::make_shared<Config>(dataDir / "config.json", d);
}

// Another cookie goes first, so the token must be found by its name and not by its place in the
// header.
Request withCookie(Request r, const std::string& token) {
  r.headers.Add("Cookie", "theme=dark; brevanto_lan=" + token);
  return r;
}

Request withHeader(Request r, const std::string& name, const std::string& value) {
  r.headers.Add(name, value);
  return r;
}

// A loopback caller the kernel says is another account of this computer.
Request fromAnotherUser(Request r) {
  r.fromThisUser = false;
  r.fromOtherAccount = true;
  return r;
}

// A loopback caller whose account the system could not tell.
Request fromAnUnknownUser(Request r) {
  r.fromThisUser = false;
  return r;
}

constexpr const char* kOtherAccount =
    "{\"error\":\"This computer's other accounts can't use Brevanto's phone link.\"}\n";

// The value can be changed because the guard accepts exactly "1", and tests need wrong values too.
Request withCSRF(Request r, const std::string& value = "1") {
  r.headers.Add("X-Brevanto", value);
  return r;
}

class Site : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  std::shared_ptr<Config> cfg = testConfig(tmp.Path());
  Handler phone = [](const Request& req) { return jsonOut(nlohmann::json{{"api", req.path}}); };
  Handler local = [](const Request& req) { return jsonOut(nlohmann::json{{"local", req.path}}); };
  Handler site = BuildRouter(cfg, phone, local);

  Response get(const std::string& target, const std::string& remote = kLoopback,
               const std::string& host = "127.0.0.1:4848") {
    return site(MakeRequest("GET", target, remote, host));
  }
  Response phoneGet(const std::string& target, const std::string& token = kToken) {
    return site(phoneGetRequest(target, token));
  }
  static Request phoneGetRequest(const std::string& target, const std::string& token = kToken) {
    return withCookie(MakeRequest("GET", target, kPhone, "192.168.1.10:4848"), token);
  }
};

TEST(IsLocal, OnlyLoopbackConnectionsNamingThisComputer) {
  struct Case {
    const char* remote;
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1:50000", "127.0.0.1:4848", true},
      {"127.0.0.1:50000", "localhost:4848", true},
      {"127.0.0.1:50000", "localhost", true},
      {"127.0.0.1:50000", "[::1]:4848", true},
      {"127.0.0.1:50000", "[::1]", true},
      {"[::1]:50000", "127.0.0.1:4848", true},
      {"127.8.9.10:50000", "127.0.0.1", true},
      {"[::ffff:127.0.0.1]:50000", "localhost:4848", true},
      {"127.0.0.1:50000", "LOCALHOST:4848", false},
      {"127.0.0.1:50000", "192.168.1.10:4848", false},
      {"127.0.0.1:50000", "my-laptop:4848", false},
      {"127.0.0.1:50000", "localhost.:4848", false},
      {"127.0.0.1:50000", "evil.example:4848", false},
      {"127.0.0.1:50000", "", false},
      {"192.168.1.23:50000", "127.0.0.1:4848", false},
      {"[fe80::1]:50000", "localhost:4848", false},
      {"relay:0", "127.0.0.1:4848", false},
      {"127.0.0.1", "127.0.0.1:4848", false},
      {"", "127.0.0.1:4848", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " Host " + c.host);
    EXPECT_EQ(isLocal(MakeRequest("GET", "/", c.remote, c.host)), c.local);
  }
}

// A browser lets a page send a custom header to another origin only after asking that server
// first, so the header's presence separates the app's own requests from a foreign form post. GET
// and HEAD are exempt, OPTIONS is not.
TEST(CSRF, OnlyReadsOrTheExactHeaderPass) {
  struct Case {
    const char* method;
    const char* header;  // null: absent
    bool ok;
  } cases[] = {
      {"GET", nullptr, true}, {"HEAD", nullptr, true}, {"POST", nullptr, false},
      {"POST", "1", true},    {"POST", "true", false}, {"POST", "", false},
      {"DELETE", "1", true},  {"PUT", "01", false},    {"OPTIONS", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.header ? c.header : "(none)"));
    Request r = MakeRequest(c.method, "/api/x");
    // A null entry leaves the header out, while "" adds it empty; both must fail for POST.
    if (c.header) r.headers.Add("X-Brevanto", c.header);
    EXPECT_EQ(csrfOK(r), c.ok);
  }
}

TEST(Token, ComparisonNeedsEqualNonEmptyValues) {
  EXPECT_TRUE(TokenMatches("abc", "abc"));
  EXPECT_FALSE(TokenMatches("abd", "abc"));
  EXPECT_FALSE(TokenMatches("abc", "abcd"));
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST_F(Site, GuardsDecideWhoReachesEachRoute) {
  struct Case {
    const char* name;
    Request req;
    int status;
    const char* body;
  } cases[] = {
      {"local reads the phone API", MakeRequest("GET", "/api/status"), 200,
       "{\"api\":\"/api/status\"}\n"},
      {"paired phone reads the phone API",
       withCookie(MakeRequest("GET", "/api/status", kPhone, "192.168.1.10:4848"), kToken), 200,
       "{\"api\":\"/api/status\"}\n"},
      {"unpaired phone", MakeRequest("GET", "/api/status", kPhone, "192.168.1.10:4848"), 401,
       "{\"error\":\"not paired \u2014 scan the QR code on your computer\"}\n"},
      {"phone with an old token",
       withCookie(MakeRequest("GET", "/api/status", kPhone, "192.168.1.10:4848"),
                  "tok_abcdefghijklmnopqrstuvwxyz013"),
       401, "{\"error\":\"not paired \u2014 scan the QR code on your computer\"}\n"},
      {"paired phone posts without the header",
       withCookie(MakeRequest("POST", "/api/decide", kPhone, "192.168.1.10:4848"), kToken), 403,
       "{\"error\":\"missing request header\"}\n"},
      {"paired phone posts with a wrong header value",
       withCSRF(withCookie(MakeRequest("POST", "/api/decide", kPhone, "h:1"), kToken), "true"), 403,
       "{\"error\":\"missing request header\"}\n"},
      {"paired phone posts with the header",
       withCSRF(withCookie(MakeRequest("POST", "/api/decide", kPhone, "h:1"), kToken)), 200,
       "{\"api\":\"/api/decide\"}\n"},
      {"paired phone asks the desktop API",
       withCookie(MakeRequest("GET", "/local/state", kPhone, "192.168.1.10:4848"), kToken), 403,
       "{\"error\":\"only available on this computer\"}\n"},
      {"paired phone asks the desktop files",
       withCookie(MakeRequest("GET", "/desk/desk.js", kPhone, "192.168.1.10:4848"), kToken), 403,
       "{\"error\":\"only available on this computer\"}\n"},
      {"loopback under a foreign host name",
       MakeRequest("GET", "/local/state", kLoopback, "rebind.example:4848"), 403,
       "{\"error\":\"only available on this computer\"}\n"},
      {"local posts to the desktop API without the header", MakeRequest("POST", "/local/quit"), 403,
       "{\"error\":\"missing request header\"}\n"},
      {"local posts to the desktop API", withCSRF(MakeRequest("POST", "/local/quit")), 200,
       "{\"local\":\"/local/quit\"}\n"},
      {"another account on this computer asks the desktop API",
       fromAnotherUser(MakeRequest("GET", "/local/state")), 403,
       "{\"error\":\"only available on this computer\"}\n"},
      {"another account on this computer without the cookie",
       fromAnotherUser(MakeRequest("GET", "/api/status")), 403, kOtherAccount},
      {"another account on this computer with a phone's cookie",
       withCookie(fromAnotherUser(MakeRequest("GET", "/api/status")), kToken), 403, kOtherAccount},
      {"another account on this computer opens the phone app with a phone's cookie",
       withCookie(fromAnotherUser(MakeRequest("GET", "/m")), kToken), 403, kOtherAccount},
      {"another account on this computer pairs by the link",
       fromAnotherUser(MakeRequest("GET", std::string("/m?k=") + kToken)), 403, kOtherAccount},
      {"a loopback caller of no known account, paired like a phone",
       withCookie(fromAnUnknownUser(MakeRequest("GET", "/api/status")), kToken), 200,
       "{\"api\":\"/api/status\"}\n"},
      {"a shadowing cookie of the same name sent first",
       withHeader(
           MakeRequest("GET", "/api/status", kPhone, "192.168.1.10:4848"), "Cookie",
           std::string("brevanto_lan=tok_set_by_another_service_on_host; brevanto_lan=") + kToken),
       200, "{\"api\":\"/api/status\"}\n"},
      {"another site's page embeds a picture",
       withHeader(MakeRequest("GET", "/api/full/7"), "Sec-Fetch-Site", "cross-site"), 403,
       "{\"error\":\"cross-site request refused\"}\n"},
      {"a sibling site's page",
       withHeader(MakeRequest("GET", "/local/state"), "Sec-Fetch-Site", "same-site"), 403,
       "{\"error\":\"cross-site request refused\"}\n"},
      {"the desktop files from another site",
       withHeader(MakeRequest("GET", "/desk/desk.js"), "Sec-Fetch-Site", "cross-site"), 403,
       "{\"error\":\"cross-site request refused\"}\n"},
      {"an older browser posting from another origin",
       withHeader(withCSRF(MakeRequest("POST", "/api/decide")), "Origin", "http://evil.example"),
       403, "{\"error\":\"cross-site request refused\"}\n"},
      {"an opaque origin",
       withHeader(withCSRF(MakeRequest("POST", "/local/quit")), "Origin", "null"), 403,
       "{\"error\":\"cross-site request refused\"}\n"},
      {"the page's own post",
       withHeader(withHeader(withCSRF(MakeRequest("POST", "/local/quit")), "Origin",
                             "http://127.0.0.1:4848"),
                  "Sec-Fetch-Site", "same-origin"),
       200, "{\"local\":\"/local/quit\"}\n"},
      {"a typed address", withHeader(MakeRequest("GET", "/api/status"), "Sec-Fetch-Site", "none"),
       200, "{\"api\":\"/api/status\"}\n"},
  };
  const Admission admit = BuildAdmission(cfg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = site(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // The server applies the same decision before reading a body.
    const auto early = admit(c.req).refusal;
    if (c.status == 200) {
      EXPECT_FALSE(early);
    } else {
      ASSERT_TRUE(early);
      EXPECT_EQ(early->status, c.status);
      EXPECT_EQ(early->body, c.body);
      EXPECT_EQ(early->headers.Get("Cross-Origin-Resource-Policy"), "same-origin");
    }
  }
}

TEST_F(Site, AdmissionTellsPairedCallersAndRoutesThatReadBodies) {
  const Admission admit = BuildAdmission(cfg);
  const Admitted phoneRead = admit(phoneGetRequest("/api/status"));
  EXPECT_FALSE(phoneRead.refusal);
  EXPECT_TRUE(phoneRead.paired);
  EXPECT_FALSE(admit(MakeRequest("GET", "/api/status")).paired);
  EXPECT_FALSE(admit(withCookie(MakeRequest("GET", "/m", kPhone, "h:1"), "wrong")).paired);

  const Admitted stolen =
      admit(withCookie(fromAnotherUser(MakeRequest("GET", "/api/status")), kToken));
  EXPECT_FALSE(stolen.paired);
  // Every path, not only the guarded ones, is closed to another account.
  for (const char* path : {"/assets/app.js", "/", "/manifest.webmanifest"}) {
    SCOPED_TRACE(path);
    const Admitted other = admit(fromAnotherUser(MakeRequest("GET", path)));
    ASSERT_TRUE(other.refusal);
    EXPECT_EQ(other.refusal->status, 403);
    EXPECT_EQ(other.refusal->body, kOtherAccount);
  }

  struct Case {
    const char* method;
    const char* path;
    bool takesBody;
  } cases[] = {
      {"POST", "/api/decide", true}, {"POST", "/local/settings", true},
      {"POST", "/m", false},         {"POST", "/assets/app.js", false},
      {"PUT", "/", false},           {"POST", "/a/../api/undo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(admit(withCSRF(MakeRequest(c.method, c.path))).takesBody, c.takesBody);
  }
}

TEST_F(Site, PairingLinkSetsTheCookieAndANewTokenUnpairs) {
  const std::string host = "192.168.1.10:4848";
  // A wrong key gets a plain text message and no cookie, so an old link cannot overwrite a valid
  // pairing.
  Response bad = site(MakeRequest("GET", "/m?k=wrong", kPhone, host));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body,
            "This pairing link is not valid any more. Scan the QR code on your computer again.\n");
  EXPECT_EQ(bad.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(bad.headers.Has("Set-Cookie"));

  // An empty key counts as no key: the answer is the HTML page that explains pairing, not the
  // message about an expired link.
  Response unpaired = site(MakeRequest("GET", "/m?k=", kPhone, host));
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(unpaired.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(unpaired.body.find("Scan the QR code on your computer"), std::string::npos);

  // The right key is moved into a cookie, and the redirect goes to "/m" without it, so the token
  // does not stay in the page's address. Max-Age is 365 * 86400 = 31536000 seconds, one year.
  Response paired = site(MakeRequest("GET", std::string("/m?k=") + kToken, kPhone, host));
  EXPECT_EQ(paired.status, 302);
  EXPECT_EQ(paired.headers.Get("Location"), "/m");
  EXPECT_EQ(paired.headers.Get("Set-Cookie"), std::string("brevanto_lan=") + kToken +
                                                  "; Path=/; Max-Age=31536000; HttpOnly; "
                                                  "SameSite=Lax");

  Response app = phoneGet("/m");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(app.body.find("assets/app.js"), std::string::npos);

  // Replacing the token unpairs the phones at once, since their cookies hold the old value. The
  // router is not rebuilt in between.
  ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.lanToken = "tok_replacedreplacedreplacedrepl"; }));
  EXPECT_EQ(phoneGet("/m").status, 401);
  EXPECT_EQ(phoneGet("/api/status").status, 401);
  // A local caller needs no cookie, so the change does not lock out the computer itself.
  EXPECT_EQ(site(MakeRequest("GET", "/m", kLoopback)).status, 200);
}

TEST_F(Site, RootShowsTheDashboardLocallyAndSendsPhonesToTheApp) {
  Response dashboard = get("/");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_EQ(dashboard.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(dashboard.body.find("/desk/desk.js"), std::string::npos);

  // This phone has no cookie and is still redirected; the pairing check comes at "/m".
  Response phoneRoot = get("/", kPhone, "192.168.1.10:4848");
  EXPECT_EQ(phoneRoot.status, 302);
  EXPECT_EQ(phoneRoot.headers.Get("Location"), "/m");
}

TEST_F(Site, StaticMountsServeTheTreesWithTypesAndCaching) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/assets/app.css", 200, "text/css; charset=utf-8", "no-cache"},
      {"/assets/index.html", 200, "text/html; charset=utf-8", "no-cache"},
      {"/shared/logo.svg", 200, "image/svg+xml", "no-cache"},
      {"/shared/api.js", 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/desk/desk.js", 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/desk/desk.css", 200, "text/css; charset=utf-8", "no-cache"},
      {"/assets/desk.js", 404, "text/plain; charset=utf-8", ""},
      {"/assets/", 404, "text/plain; charset=utf-8", ""},
      {"/shared/Inter.woff2", 200, "font/woff2", "no-cache"},
      // A query is not part of the name.
      {"/shared/BricolageGrotesque.woff2?v=2", 200, "font/woff2", "no-cache"},
      {"/shared/icon-192.png", 200, "image/png", "no-cache"},
      {"/shared/nope.woff2", 404, "text/plain; charset=utf-8", ""},
      {"/desk/nope.js", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
  const Response logo = get("/shared/logo.svg");
  EXPECT_EQ(logo.body.rfind("<svg", 0), 0u);
  // Binary files travel byte for byte, zero bytes included.
  for (const char* name : {"Inter.woff2", "icon-192.png"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(BREVANTO_UI_DIR "/shared/") + name, std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    ASSERT_FALSE(onDisk.empty());
    EXPECT_EQ(get(std::string("/shared/") + name).body, onDisk);
  }
}

// Files are revalidated on every load against a tag taken from their bytes at build time, so a
// new build's files are never mixed with an old build's cached ones.
TEST_F(Site, StaticFilesRevalidateByTheirContentTag) {
  const Response js = get("/assets/app.js");
  const std::string tag = js.headers.Get("ETag");
  ASSERT_EQ(tag.size(), 34u) << tag;  // strong: quoted, no "W/"
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_NE(get("/assets/app.css").headers.Get("ETag"), tag);
  EXPECT_EQ(get("/assets/app.js").headers.Get("ETag"), tag);

  struct Case {
    const char* target;
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {"/assets/app.js", tag, 304},
      {"/assets/app.js", "W/" + tag, 304},
      {"/assets/app.js", "\"stale\", " + tag, 304},
      {"/assets/app.js", "*", 304},
      {"/assets/app.js", "\"stale\"", 200},
      {"/assets/app.css", tag, 200},
      {"/desk/desk.js", tag, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " If-None-Match: " + c.ifNoneMatch);
    const Response r =
        site(withHeader(MakeRequest("GET", c.target, kLoopback), "If-None-Match", c.ifNoneMatch));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
    EXPECT_FALSE(r.headers.Get("ETag").empty());
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.Get("ETag"), tag);
    } else {
      EXPECT_FALSE(r.body.empty());
    }
  }
  // HEAD revalidates like GET.
  const Response head =
      site(withHeader(MakeRequest("HEAD", "/shared/logo.svg", kLoopback), "If-None-Match",
                      get("/shared/logo.svg").headers.Get("ETag")));
  EXPECT_EQ(head.status, 304);
}

TEST_F(Site, HeadAnswersLikeGetAndPostGets405) {
  const Response head = site(MakeRequest("HEAD", "/shared/logo.svg"));
  const Response getLogo = get("/shared/logo.svg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), getLogo.headers.Get("Content-Type"));
  // The header is included so that a 405 is the router's verdict on the method, with no
  // missing-header refusal in the way.
  const Response post = site(withCSRF(MakeRequest("POST", "/shared/logo.svg")));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
}

TEST_F(Site, ManifestIsExact) {
  // Browsers normally fetch a manifest without cookies, so it has to be served to a phone that
  // shows none.
  const Response r = get("/manifest.webmanifest", kPhone, "192.168.1.10:4848");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/manifest+json");
  EXPECT_FALSE(r.headers.Has("Cache-Control"));
  // Compared as one string, so the alphabetical order of the keys and the final newline count too.
  // A new field has to be added here at its sorted place.
  EXPECT_EQ(r.body, R"({"background_color":"#0F0C1F","display":"standalone","icons":[)"
                    R"({"sizes":"192x192","src":"/shared/icon-192.png","type":"image/png"},)"
                    R"({"sizes":"512x512","src":"/shared/icon-512.png","type":"image/png"}],)"
                    R"("name":"Brevanto","scope":"/m","short_name":"Brevanto","start_url":"/m",)"
                    R"("theme_color":"#6C4CF5"})"
                    "\n");
}

// The phone sends no cookie, so the icon is redirected without pairing.
TEST_F(Site, FaviconMovedToTheLogo) {
  const Response r = get("/favicon.ico", kPhone, "192.168.1.10:4848");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/shared/logo.svg");
}

TEST_F(Site, EveryAnswerCarriesTheSecurityHeaders) {
  // One request for each way an answer can arise: pages, static files, redirects, 401, 403, 404
  // and 405. Headers set only by the successful handlers would be missing from the rest.
  const Request requests[] = {
      MakeRequest("GET", "/"),
      MakeRequest("GET", "/", kPhone, "h"),
      MakeRequest("GET", "/nothing/here"),
      MakeRequest("POST", "/m"),
      MakeRequest("GET", "/assets"),
      MakeRequest("GET", "/a/../m"),
      MakeRequest("GET", "/favicon.ico"),
      MakeRequest("GET", "/m?k=bad", kPhone, "h"),
      MakeRequest("GET", "/api/status", kPhone, "h"),
      MakeRequest("POST", "/local/quit"),
      MakeRequest("GET", "/shared/logo.svg"),
      MakeRequest("GET", "/manifest.webmanifest"),
  };
  for (const Request& req : requests) {
    SCOPED_TRACE(req.method + " " + req.path);
    const Response r = site(req);
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
              "'unsafe-inline'; frame-ancestors 'none'");
  }
}

// Calls the desktop handler directly, without the guards, so no X-Brevanto header is needed.
// Quitting is delayed to let the answer leave first, and a second request during the delay must
// not lead to a second call.
TEST(DesktopAPI, PingAnswersAndQuitAsksToQuitAfterTheAnswer) {
  // Declared before the handler, because the callback refers to it until the handler is gone.
  std::atomic<int> quits{0};
  Handler mux = localMux({"1.0.0", [&] { ++quits; }});
  const Response ping = mux(MakeRequest("GET", "/local/ping"));
  EXPECT_EQ(ping.body, "{\"app\":\"brevanto\",\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(ping.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(mux(MakeRequest("POST", "/local/ping")).status, 405);

  const Response quit = mux(MakeRequest("POST", "/local/quit"));
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  EXPECT_EQ(quits, 0);  // not before the answer is out
  mux(MakeRequest("POST", "/local/quit"));
  EXPECT_TRUE(testkit::WaitFor([&] { return quits > 0; }));
  // Gives a second quit time to show itself; without this wait the count could be checked too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(quits, 1);
}

// The inner block destroys the handler while the quit is still pending. The callback may refer to
// things that die with the handler's owner, so it must not run afterwards.
TEST(DesktopAPI, DroppingTheHandlerCancelsAPendingQuit) {
  std::atomic<int> quits{0};
  {
    Handler mux = localMux({"1.0.0", [&] { ++quits; }});
    mux(MakeRequest("POST", "/local/quit"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(quits, 0);
}

// Every module the two pages load, and every module those import, is served from a tree: a
// module left out of its tree, or imported by the wrong path, breaks the whole page.
TEST_F(Site, EveryImportedModuleIsServed) {
  std::vector<std::string> todo = {"/assets/app.js", "/desk/desk.js"};
  std::set<std::string> seen;
  while (!todo.empty()) {
    const std::string target = todo.back();
    todo.pop_back();
    if (!seen.insert(target).second) continue;
    SCOPED_TRACE(target);
    const Response r = get(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    const std::string dir = target.substr(0, target.rfind('/') + 1);
    // The statements up to each ";": an import or re-export names its module after "from".
    for (size_t at = 0; at < r.body.size();) {
      const size_t end = std::min(r.body.find(';', at), r.body.size());
      std::string_view statement(r.body.data() + at, end - at);
      at = end + 1;
      // Blank space and line comments before the statement are left out.
      while (!statement.empty()) {
        if (std::isspace(static_cast<unsigned char>(statement.front()))) {
          statement.remove_prefix(1);
        } else if (statement.starts_with("//")) {
          statement.remove_prefix(std::min(statement.find('\n'), statement.size()));
        } else {
          break;
        }
      }
      const size_t from = statement.find(" from \"");
      if (!(statement.starts_with("import ") || statement.starts_with("export ")) ||
          from == std::string_view::npos || !statement.ends_with('"')) {
        continue;
      }
      std::string imported(statement.substr(from + 7, statement.size() - from - 8));
      EXPECT_EQ(imported.find('?'), std::string::npos) << imported;
      if (imported.starts_with("./")) imported = dir + imported.substr(2);
      todo.push_back(imported);
    }
  }
  EXPECT_TRUE(seen.contains("/shared/api.js"));
  EXPECT_TRUE(seen.contains("/assets/cards.js"));
}

}  // namespace
}  // namespace brevanto::web
