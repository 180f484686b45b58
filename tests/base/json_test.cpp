#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brevanto {
namespace {

TEST(WriteJSON, EscapesMarkupCharactersAndLineSeparators) {
  nlohmann::json v = {{"t", "<a href=\"x\">&</a>\xE2\x80\xA8"}};
  EXPECT_EQ(WriteJSON(v), R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028"})");
}

TEST(WriteJSON, AdHocObjectsSortKeysAndRecordsKeepFieldOrder) {
  nlohmann::json adHoc;
  adHoc["ok"] = true;
  adHoc["error"] = "x";
  EXPECT_EQ(WriteJSON(adHoc), R"({"error":"x","ok":true})");
  nlohmann::ordered_json record;
  record["ok"] = true;
  record["error"] = "x";
  EXPECT_EQ(WriteJSON(record), R"({"ok":true,"error":"x"})");
}

TEST(WriteJSON, InvalidUTF8IsReplacedInsteadOfThrowing) {
  nlohmann::json v = {{"name", std::string("caf\xE9.txt")}};
  EXPECT_EQ(WriteJSON(v), "{\"name\":\"caf\xEF\xBF\xBD.txt\"}");
}

}  // namespace
}  // namespace brevanto

#include "base/timefmt.h"

namespace brevanto {
namespace {

TEST(FormatDuration, WritesTheShortNotation) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0s"},           {1, "1ms"},
               {850, "850ms"},      {1000, "1s"},
               {4200, "4.2s"},      {4020, "4.02s"},
               {62345, "1m2.345s"}, {120000, "2m0s"},
               {3600000, "1h0m0s"}, {3723004, "1h2m3.004s"},
               {-1500, "-1.5s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(FormatDuration(c.ms), c.want);
  }
}

}  // namespace
}  // namespace brevanto
