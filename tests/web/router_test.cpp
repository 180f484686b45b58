/*
 * Checks route matching, redirects, pattern validation and path cleaning by calling the router
 * directly, with no sockets. The fixture registers overlapping patterns whose handlers answer with
 * their own pattern, so a response body shows which route won. Requests then go through Serve, and
 * the tables compare status, body or headers. Two further tests need no fixture: one feeds
 * patterns to a fresh router, the other calls the path cleaner alone.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "support/requests.h"

namespace brevanto::web {
namespace {

using testkit::MakeRequest;

// Each route answers with its own pattern and the path values it saw.
Handler echo(const std::string& name) {
  // The name is captured by value, since the handler outlives the argument it was made from.
  return [name](const Request& req) {
    Response r;
    r.body = name;
    for (const auto& [k, v] : req.pathValues) r.body += " " + k + "=" + v;
    return r;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // The overlaps are deliberate: "/api/" takes any method and lies under two narrower routes tied
  // to a method.
  RouterTest() {
    for (const char* p :
         {"GET /assets/", "GET /{$}", "GET /m", "GET /favicon.ico", "/api/", "GET /api/thumb/{id}",
          "POST /api/decide", "/local/", "GET /desk/", "GET /files/{rest...}"}) {
      router.Handle(p, echo(p));
    }
  }
  Router router;
};

// A narrower route wins only if its method fits too: POST /api/thumb/42 falls back to "/api/". GET
// routes also answer HEAD, and "/m" without a final slash matches that path alone.
TEST_F(RouterTest, MostSpecificPatternAnswers) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the route that answered, or the error text
  } cases[] = {
      {"GET", "/", 200, "GET /{$}"},
      {"HEAD", "/", 200, "GET /{$}"},
      {"GET", "/m", 200, "GET /m"},
      {"GET", "/m/", 404, "404 page not found\n"},
      {"GET", "/mm", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/assets/app.js", 200, "GET /assets/"},
      {"GET", "/assets/", 200, "GET /assets/"},
      {"GET", "/assets/a/b", 200, "GET /assets/"},
      {"GET", "/api/status", 200, "/api/"},
      {"DELETE", "/api/status", 200, "/api/"},
      {"POST", "/api/decide", 200, "POST /api/decide"},
      {"GET", "/api/decide", 200, "/api/"},
      {"GET", "/api/thumb/42", 200, "GET /api/thumb/{id} id=42"},
      {"HEAD", "/api/thumb/42", 200, "GET /api/thumb/{id} id=42"},
      {"POST", "/api/thumb/42", 200, "/api/"},
      {"GET", "/api/thumb/42/x", 200, "/api/"},
      {"GET", "/files/a/b c", 200, "GET /files/{rest...} rest=a/b c"},
      {"POST", "/local/quit", 200, "/local/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = router.Serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// These paths have GET routes and no fallback for other methods, so the answer is 405 and not 404.
TEST_F(RouterTest, OtherMethodsOfAKnownPathGet405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"POST", "/assets/logo.svg", "GET, HEAD"},
      {"POST", "/m", "GET, HEAD"},
      {"PUT", "/", "GET, HEAD"},
      {"DELETE", "/favicon.ico", "GET, HEAD"},
      {"POST", "/assets", "GET, HEAD"},  // the mount, without its slash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = router.Serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.Get("Allow"), c.allow);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Cleaning stops at the root, so surplus ".." steps vanish, and "%2e%2e" counts as "..". The query
// survives and the new path is escaped again. POST /api is redirected because "/api/" takes any
// method, whereas POST /assets gets 405.
TEST_F(RouterTest, UncleanPathsAndMountsWithoutSlashAreRedirected) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/assets", "/assets/"},
      {"GET", "/assets?v=2", "/assets/?v=2"},
      {"GET", "/desk", "/desk/"},
      {"POST", "/api", "/api/"},
      {"GET", "//m", "/m"},
      {"GET", "/./m", "/m"},
      {"GET", "/assets/../m", "/m"},
      {"GET", "/assets/x/../../../../etc/passwd", "/etc/passwd"},
      {"GET", "/assets//app.js?x=1", "/assets/app.js?x=1"},
      {"GET", "/assets/%2e%2e/desk/", "/desk/"},
      {"GET", "/api/thumb/a%20b/..", "/api/thumb"},
      {"GET", "/ü/../m/", "/m/"},
      {"GET", "/x/../f%C3%BC r", "/f%C3%BC%20r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = router.Serve(MakeRequest(c.method, c.target));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.Get("Location"), c.location);
  }
}

// Wildcard names do not tell patterns apart, so "GET /a/{other}" repeats "GET /a/{id}", while the
// same path under POST is new.
TEST(RouterPatterns, MalformedOrRepeatedPatternsAreRefused) {
  Router r;
  r.Handle("GET /a/{id}", echo("a"));
  for (const char* bad : {"GET a", "get /a", "/a/{$}/b", "/a//b", "/a/{x...}/b", "/a/x{y}",
                          "GET /a/{other}", "/{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(r.Handle(bad, echo("x")), std::invalid_argument);
  }
  EXPECT_NO_THROW(r.Handle("POST /a/{id}", echo("b")));
}

// Three dots are an ordinary name. A path ending in ".." gets no final slash: "/a/b/.." gives
// "/a".
TEST(CleanPathTest, ResolvesDotsAndSlashesKeepingTheFinalSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},         {"/", "/"},           {"//", "/"},         {"/a/./b/", "/a/b/"},
               {"/../a", "/a"},   {"/a/..", "/"},       {"/a/../", "/"},     {"a/b", "/a/b"},
               {"/a/b/..", "/a"}, {"/a//b//", "/a/b/"}, {"/.../x", "/.../x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brevanto::web
