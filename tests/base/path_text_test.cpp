#include "base/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanto {
namespace {

constexpr PathStyle P = PathStyle::Posix;
constexpr PathStyle W = PathStyle::Windows;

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
      {P, "a//b/./c/..", "a/b"},
      {P, "/../x/", "/x"},
      {P, "../a/../..", "../.."},
      {P, "", "."},
      {P, "///", "/"},
      {P, "/a\\b/", "/a\\b"},  // a "\" is part of the name
      {W, "C:\\Users\\ann\\..\\bob\\", "C:\\Users\\bob"},
      {W, "C:/Users//ann/./x", "C:\\Users\\ann\\x"},
      {W, "C:\\..\\..", "C:\\"},
      {W, "C:", "C:"},
      {W, "C:x\\..\\..\\y", "C:..\\y"},  // relative to the drive's current folder
      {W, "\\\\server\\share\\a\\..\\..", "\\\\server\\share"},
      {W, "//server/share/a", "\\\\server\\share\\a"},
      {W, "\\x\\..", "\\"},
      {W, "a/b\\..\\c", "a\\c"},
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
      {P, "/home/ann", true},
      {P, "home/ann", false},
      {P, "C:\\x", false},
      {P, "", false},
      {W, "C:\\x", true},
      {W, "c:/x", true},
      {W, "C:", false},
      {W, "C:x", false},
      {W, "\\x", false},
      {W, "/x", false},
      {W, "\\\\server\\share", true},
      {W, "//server/share/x", true},
      {W, "Users\\ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path, c.style), c.absolute) << c.path;
}

TEST(PathTextTest, JoinBaseNameAndElementsFollowTheSeparatorRule) {
  EXPECT_EQ(JoinPath("/home/ann", "x", P), "/home/ann/x");
  EXPECT_EQ(JoinPath("/", "x", P), "/x");
  EXPECT_EQ(JoinPath("C:\\", "x", W), "C:\\x");
  EXPECT_EQ(JoinPath("C:/Users", "x", W), "C:/Users\\x");
  EXPECT_EQ(JoinPath("/home\\", "x", P), "/home\\/x");

  EXPECT_EQ(BaseName("/a/b/", P), "b");
  EXPECT_EQ(BaseName("/", P), "/");
  EXPECT_EQ(BaseName("name", P), "name");
  EXPECT_EQ(BaseName("/a/b\\c", P), "b\\c");
  EXPECT_EQ(BaseName("C:\\Users\\ann\\a.zip", W), "a.zip");
  EXPECT_EQ(BaseName("C:/Users/ann/", W), "ann");

  EXPECT_TRUE(PathHasElement("/home/ann/p/.git/objects", ".git", P));
  EXPECT_TRUE(PathHasElement("/home/ann/p/.git", ".git", P));
  EXPECT_FALSE(PathHasElement("/home/ann/p/.github", ".git", P));
  EXPECT_FALSE(PathHasElement("/home/ann/p\\.git\\x", ".git", P));
  EXPECT_TRUE(PathHasElement("C:\\p\\.git\\x", ".git", W));

  EXPECT_EQ(SlashedPath("C:\\Users\\ann", W), "C:/Users/ann");
  EXPECT_EQ(SlashedPath("/home/a\\b", P), "/home/a\\b");
}

TEST(PathTextTest, WithinComparesWholeElementsOnTheSameRoot) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* base;
    bool want;
  };
  const Case cases[] = {
      {P, "/home/ann/x", "/home/ann", true},
      {P, "/HOME/ann", "/home/ANN/", true},
      {P, "/home/anne", "/home/ann", false},
      {P, "/anything", "/", true},
      {P, "relative/x", "/home/ann", false},
      {P, "a/b", ".", true},
      {P, "../a", ".", false},
      {P, "a/b", "a", true},
      {W, "C:\\Users\\ann\\Documents", "c:/users/ann", true},
      {W, "C:\\Users\\anne", "C:\\Users\\ann", false},
      {W, "D:\\Users\\ann", "C:\\Users\\ann", false},  // another drive
      {W, "C:\\x", "C:\\", true},
      {W, "\\\\srv\\share\\x", "\\\\SRV\\share", true},
      {W, "\\\\srv\\other\\x", "\\\\srv\\share", false},
      {W, "C:x", "C:\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within(c.path, c.base, asciiFold, c.style), c.want) << c.path << " in " << c.base;
  }
}

}  // namespace
}  // namespace brevanto
