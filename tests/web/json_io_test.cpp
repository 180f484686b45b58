#include "web/json_io.h"

#include <gtest/gtest.h>

#include "support/requests.h"

namespace brevanto::web {
namespace {

Request withBody(std::string body) {
  Request r = testkit::MakeRequest("POST", "/api/decide");
  r.body = std::move(body);
  return r;
}

TEST(JSONOut, WritesOneValueALineFeedAndTheAPIHeaders) {
  const Response r = jsonOut(nlohmann::json{{"z", 1}, {"a", "<b>&"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");

  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = 2;
  EXPECT_EQ(jsonOut(record).body, "{\"z\":1,\"a\":2}\n");

  const Response e = jsonErr(409, "already sorted");
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.body, "{\"error\":\"already sorted\"}\n");
  EXPECT_EQ(e.headers.Get("Cache-Control"), "no-store");
}

TEST(ReadJSON, DecodesTheFirstValueWithinTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"object", R"({"id": 7, "action": "bin"})", true},
      {"trailing text ignored", R"({"id": 7} and more)", true},
      {"two values", R"({"id": 7}{"id": 8})", true},
      {"empty", "", false},
      {"not json", "id=7", false},
      {"cut object", R"({"id": )", false},
      {"invalid utf-8", "{\"a\":\"\xff\xfe\"}", false},
      {"just under the limit", R"({"a":")" + std::string(65536 - 8, 'x') + R"("})", true},
      {"cut by the limit", R"({"a":")" + std::string(65536, 'x') + R"("})", false},
      {"deep nesting cut by the limit", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = readJSON(withBody(c.body));
    EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().text);
  }
  EXPECT_EQ((*readJSON(withBody(R"({"id": 7}{"id": 8})")))["id"], 7);
}

}  // namespace
}  // namespace brevanto::web
