#include "web/file_response.h"

#include <gtest/gtest.h>

#include "support/requests.h"

namespace brevanto::web {
namespace {

using std::chrono::system_clock;

const system_clock::time_point kMtime = std::chrono::sys_days(std::chrono::year(2025) / 3 / 9) +
                                        std::chrono::hours(14) + std::chrono::minutes(2) +
                                        std::chrono::seconds(11) + std::chrono::milliseconds(600);
constexpr const char* kMtimeText = "Sun, 09 Mar 2025 14:02:11 GMT";

struct Planned {
  Response resp;
  ByteRange range;
};

Planned plan(const std::string& method,
             std::initializer_list<std::pair<const char*, const char*>> headers,
             const char* etag = nullptr) {
  Request req = testkit::MakeRequest(method, "/api/full/1");
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  Response resp;
  resp.file = "/some/photo.jpg";
  resp.headers.Set("Cache-Control", "private, max-age=86400");
  if (etag) resp.headers.Set("ETag", etag);
  Planned p;
  p.resp = PlanFileResponse(req, resp, 1000, kMtime, p.range);
  return p;
}

TEST(HTTPDates, FormatAndParse) {
  EXPECT_EQ(HTTPDate(kMtime), kMtimeText);
  EXPECT_EQ(ParseHTTPDate(kMtimeText), std::chrono::floor<std::chrono::seconds>(kMtime));
  for (const char* bad : {"", "Sun, 09 Mar 2025 14:02:11 UTC", "Sun, 32 Mar 2025 14:02:11 GMT",
                          "Sun, 09 Foo 2025 14:02:11 GMT", "Sunday, 09-Mar-25 14:02:11 GMT",
                          // Years the clock cannot hold in nanoseconds.
                          "Sun, 06 Nov 0997 08:49:37 GMT", "Sun, 06 Nov 9999 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

TEST(FileResponse, RangesAndConditionsChooseStatusAndBytes) {
  struct Case {
    const char* name;
    Planned p;
    int status;
    uint64_t offset, length;
    const char* contentRange;  // "" when absent
  } cases[] = {
      {"whole file", plan("GET", {}), 200, 0, 1000, ""},
      {"first bytes", plan("GET", {{"Range", "bytes=0-99"}}), 206, 0, 100, "bytes 0-99/1000"},
      {"open end", plan("GET", {{"Range", "bytes=900-"}}), 206, 900, 100, "bytes 900-999/1000"},
      {"suffix", plan("GET", {{"Range", "bytes=-10"}}), 206, 990, 10, "bytes 990-999/1000"},
      {"suffix longer than the file", plan("GET", {{"Range", "bytes=-5000"}}), 206, 0, 1000,
       "bytes 0-999/1000"},
      {"end past the file", plan("GET", {{"Range", "bytes=500-5000"}}), 206, 500, 500,
       "bytes 500-999/1000"},
      {"start past the file", plan("GET", {{"Range", "bytes=1000-"}}), 416, 0, 0, "bytes */1000"},
      {"reversed", plan("GET", {{"Range", "bytes=9-1"}}), 416, 0, 0, "bytes */1000"},
      {"other unit", plan("GET", {{"Range", "items=0-1"}}), 416, 0, 0, "bytes */1000"},
      {"garbage", plan("GET", {{"Range", "bytes=a-b"}}), 416, 0, 0, "bytes */1000"},
      {"empty suffix", plan("GET", {{"Range", "bytes=-0"}}), 416, 0, 0, "bytes */1000"},
      {"no ranges named", plan("GET", {{"Range", "bytes="}}), 200, 0, 1000, ""},
      {"several ranges", plan("GET", {{"Range", "bytes=0-1,5-6"}}), 200, 0, 1000, ""},
      {"not modified since", plan("GET", {{"If-Modified-Since", kMtimeText}}), 304, 0, 0, ""},
      {"modified since", plan("GET", {{"If-Modified-Since", "Sun, 09 Mar 2025 14:02:10 GMT"}}), 200,
       0, 1000, ""},
      {"bad date ignored", plan("GET", {{"If-Modified-Since", "yesterday"}}), 200, 0, 1000, ""},
      {"etag matches", plan("GET", {{"If-None-Match", "\"v1\""}}, "\"v1\""), 304, 0, 0, ""},
      {"weak etag matches", plan("GET", {{"If-None-Match", R"(W/"v1", "v2")"}}, R"("v1")"), 304, 0,
       0, ""},
      {"etag differs, date ignored",
       plan("GET", {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kMtimeText}}, "\"v1\""), 200,
       0, 1000, ""},
      {"if-range date current", plan("GET", {{"Range", "bytes=0-9"}, {"If-Range", kMtimeText}}),
       206, 0, 10, "bytes 0-9/1000"},
      {"if-range date stale",
       plan("GET", {{"Range", "bytes=0-9"}, {"If-Range", "Sat, 08 Mar 2025 14:02:11 GMT"}}), 200, 0,
       1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.resp.status, c.status);
    EXPECT_EQ(c.p.range.offset, c.offset);
    EXPECT_EQ(c.p.range.length, c.length);
    EXPECT_EQ(c.p.resp.headers.Get("Content-Range"), c.contentRange);
  }
}

TEST(FileResponse, HeadersFollowTheOutcome) {
  const Planned whole = plan("GET", {});
  EXPECT_EQ(whole.resp.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.resp.headers.Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(whole.resp.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.resp.headers.Get("Cache-Control"), "private, max-age=86400");

  const Planned notModified = plan("GET", {{"If-Modified-Since", kMtimeText}});
  EXPECT_FALSE(notModified.resp.headers.Has("Content-Type"));
  EXPECT_EQ(notModified.resp.headers.Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(notModified.resp.body, "");

  const Planned bad = plan("GET", {{"Range", "bytes=2000-"}});
  EXPECT_EQ(bad.resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(bad.resp.headers.Has("Cache-Control"));
  EXPECT_FALSE(bad.resp.file.has_value());

  const Planned post = plan("POST", {{"If-None-Match", "*"}}, "\"v1\"");
  EXPECT_EQ(post.resp.status, 412);

  const Response gone = FileOpenFailed(whole.resp, 404);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
  EXPECT_FALSE(gone.headers.Has("Last-Modified"));
  EXPECT_FALSE(gone.file.has_value());
}

}  // namespace
}  // namespace brevanto::web
