#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "base/percent.h"

namespace brevanto {
namespace {

TEST(PercentEncodeTest, KeepsLettersDigitsAndTheGivenMarksOnly) {
  EXPECT_EQ(PercentEncode("a-Z_9.~"), "a-Z_9.~");
  EXPECT_EQ(PercentEncode("a b/c?"), "a%20b%2Fc%3F");
  EXPECT_EQ(PercentEncode("/home/a b/ü", "-._~/"), "/home/a%20b/%C3%BC");
  EXPECT_EQ(PercentEncode(std::string("\0\xff", 2)), "%00%FF");
}

TEST(AsciiTest, FoldsOnlyTheAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-TYPE Ü"), "content-type Ü");
  EXPECT_TRUE(EqualAsciiFold("Location", "LOCATION"));
  EXPECT_FALSE(EqualAsciiFold("Ü", "ü"));
  EXPECT_FALSE(EqualAsciiFold("ab", "abc"));
  EXPECT_TRUE(StartsWithAsciiFold("HTTPS://x", "https://"));
  EXPECT_FALSE(StartsWithAsciiFold("http", "https://"));
}

TEST(ReadJSONTest, MissingAndNullLeaveTheValueAndOtherTypesFail) {
  const auto obj = nlohmann::json::parse(R"({"n": 3, "f": 2.5, "s": "x", "z": null})");
  int64_t i = 7;
  EXPECT_TRUE(ReadJSONInt(obj, "n", i));
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(ReadJSONInt(obj, "z", i));
  EXPECT_TRUE(ReadJSONInt(obj, "missing", i));
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(ReadJSONInt(obj, "f", i));
  EXPECT_FALSE(ReadJSONInt(obj, "s", i));

  double d = 0;
  EXPECT_TRUE(ReadJSONNumber(obj, "f", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(ReadJSONNumber(obj, "n", i));
  EXPECT_FALSE(ReadJSONNumber(obj, "s", d));
}

}  // namespace
}  // namespace brevanto
