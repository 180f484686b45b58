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

TEST(StatusFor, EachCodeAnswersItsStatus) {
  struct Case {
    Errc code;
    int status;
  } cases[] = {
      {Errc::Internal, 500},      {Errc::NotFound, 404},       {Errc::AlreadyDecided, 409},
      {Errc::UnknownDeck, 400},   {Errc::NotLinked, 412},      {Errc::DeviceNotAuthorised, 502},
      {Errc::NoPreview, 404},     {Errc::MalformedFrame, 400}, {Errc::BadDestination, 400},
      {Errc::OutOfScope, 410},    {Errc::Gone, 410},           {Errc::NoDestination, 400},
      {Errc::UnknownAction, 400}, {Errc::Service, 502},        {Errc::Conflict, 409},
      {Errc::BadInput, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(StatusFor(Error{c.code, "x"}), c.status);
  }
  // The status a service answered is its own business; the phone is told the cloud failed.
  EXPECT_EQ(StatusFor(Error{Errc::Service, "cloud 404: gone", 404, "gone"}), 502);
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
