#include "web/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brevanto::web {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesBadOnes) {
  struct Case {
    const char* in;
    bool plusAsSpace;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/"},
      {"f%C3%BC r", false, "f\xC3\xBC r"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string("\0", 1)},
      // Raw bytes, even outside the URL grammar, pass as they are.
      {"caf\xE9 |^", false, "caf\xE9 |^"},
      {"", false, ""},
      {"%zz", false, std::nullopt},
      {"a%4", false, std::nullopt},
      {"a%", true, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plusAsSpace), c.want);
  }
}

TEST(RequestQuery, TakesTheFirstDecodableValueOfTheName) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"q=a+b%21&n=2", "q", "a b!"},
      {"q=a+b%21&n=2", "n", "2"},
      {"n=1&n=2", "n", "1"},
      // A pair that cannot be decoded is passed over; one holding ";" is dropped whole.
      {"n=%zz&n=2", "n", "2"},
      {"n%zz=1&n=2", "n", "2"},
      {"n&m=1", "n", ""},
      {"n=&m=1", "n", ""},
      {"a%20b=1", "a b", "1"},
      {"n=1;m=2&m=3", "m", "3"},
      {"n=1;m=2", "n", std::nullopt},
      {"&&n=1", "n", "1"},
      {"n=1", "m", std::nullopt},
      {"", "n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.name);
    Request req;
    req.rawQuery = c.query;
    EXPECT_EQ(req.Query(c.name), c.want);
  }
}

}  // namespace
}  // namespace brevanto::web
