#include "base/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanto {
namespace {

constexpr PathStyle kPosix = PathStyle::Posix;
constexpr PathStyle kWin = PathStyle::Windows;

std::string asciiFold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TEST(PathTextTest, CleanPathKeepsTheRootAndWritesTheStylesSeparator) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {kPosix, "a//b/./c/..", "a/b"},
      {kPosix, "/../x/", "/x"},
      {kPosix, "../a/../..", "../.."},
      {kPosix, "", "."},
      {kPosix, "///", "/"},
      {kPosix, "/a\\b/", "/a\\b"},  // a "\" is part of the name
      {kWin, R"(C:\Users\ann\..\bob\)", "C:\\Users\\bob"},
      {kWin, "C:/Users//ann/./x", R"(C:\Users\ann\x)"},
      {kWin, "C:\\..\\..", "C:\\"},
      {kWin, "C:", "C:"},
      {kWin, R"(C:x\..\..\y)", "C:..\\y"},  // relative to the drive's current folder
      {kWin, R"(\\server\share\a\..\..)", R"(\\server\share)"},
      {kWin, "//server/share/a", R"(\\server\share\a)"},
      {kWin, "\\x\\..", "\\"},
      {kWin, "a/b\\..\\c", "a\\c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, c.style), c.out) << c.in;
}

TEST(PathTextTest, IsAbsolutePathKnowsDrivesAndShares) {
  struct Case {
    PathStyle style;
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {kPosix, "/home/ann", true},
      {kPosix, "home/ann", false},
      {kPosix, "C:\\x", false},
      {kPosix, "", false},
      {kWin, "C:\\x", true},
      {kWin, "c:/x", true},
      {kWin, "C:", false},
      {kWin, "C:x", false},
      {kWin, "\\x", false},
      {kWin, "/x", false},
      {kWin, R"(\\server\share)", true},
      {kWin, "//server/share/x", true},
      {kWin, "Users\\ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path, c.style), c.absolute) << c.path;
}

TEST(PathTextTest, JoinBaseNameAndElementsFollowTheSeparatorRule) {
  EXPECT_EQ(JoinPath("/home/ann", "x", kPosix), "/home/ann/x");
  EXPECT_EQ(JoinPath("/", "x", kPosix), "/x");
  EXPECT_EQ(JoinPath("C:\\", "x", kWin), "C:\\x");
  EXPECT_EQ(JoinPath("C:/Users", "x", kWin), "C:/Users\\x");
  EXPECT_EQ(JoinPath("/home\\", "x", kPosix), "/home\\/x");

  EXPECT_EQ(BaseName("/a/b/", kPosix), "b");
  EXPECT_EQ(BaseName("/", kPosix), "/");
  EXPECT_EQ(BaseName("name", kPosix), "name");
  EXPECT_EQ(BaseName("/a/b\\c", kPosix), "b\\c");
  EXPECT_EQ(BaseName("C:\\Users\\ann\\a.zip", kWin), "a.zip");
  EXPECT_EQ(BaseName("C:/Users/ann/", kWin), "ann");

  EXPECT_TRUE(PathHasElement("/home/ann/p/.git/objects", ".git", kPosix));
  EXPECT_TRUE(PathHasElement("/home/ann/p/.git", ".git", kPosix));
  EXPECT_FALSE(PathHasElement("/home/ann/p/.github", ".git", kPosix));
  EXPECT_FALSE(PathHasElement("/home/ann/p\\.git\\x", ".git", kPosix));
  EXPECT_TRUE(PathHasElement("C:\\p\\.git\\x", ".git", kWin));

  EXPECT_EQ(SlashedPath("C:\\Users\\ann", kWin), "C:/Users/ann");
  EXPECT_EQ(SlashedPath("/home/a\\b", kPosix), "/home/a\\b");
}

TEST(PathTextTest, WithinComparesWholeElementsOnTheSameRoot) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* base;
    bool want;
  };
  const Case cases[] = {
      {kPosix, "/home/ann/x", "/home/ann", true},
      {kPosix, "/HOME/ann", "/home/ANN/", true},
      {kPosix, "/home/anne", "/home/ann", false},
      {kPosix, "/anything", "/", true},
      {kPosix, "relative/x", "/home/ann", false},
      {kPosix, "a/b", ".", true},
      {kPosix, "../a", ".", false},
      {kPosix, "a/b", "a", true},
      {kWin, R"(C:\Users\ann\Documents)", "c:/users/ann", true},
      {kWin, "C:\\Users\\anne", "C:\\Users\\ann", false},
      {kWin, "D:\\Users\\ann", "C:\\Users\\ann", false},  // another drive
      {kWin, "C:\\x", "C:\\", true},
      {kWin, R"(\\srv\share\x)", R"(\\SRV\share)", true},
      {kWin, R"(\\srv\other\x)", R"(\\srv\share)", false},
      {kWin, "C:x", "C:\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within(c.path, c.base, asciiFold, c.style), c.want) << c.path << " in " << c.base;
  }
}

}  // namespace
}  // namespace brevanto
