#include "previews/text_preview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace brevanto {
namespace {

using testkit::TempDir;

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(TextPreview, ReturnsABoundedValidExcerpt) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit of 6000 falls after two of the euro sign's three bytes, so the excerpt has to step
  // back to 5998.
  std::string cutEuro(5998, 'a');
  cutEuro += euro + "tail";

  // The invalid sequences are a surrogate (ED A0 80 is U+D800), a slash spread over two bytes (C0
  // AF) and a value past the last code point (F4 90 80 80 is U+110000). Each ends the excerpt
  // without making the call fail.
  struct Case {
    const char* name;
    std::string content, want;
  } cases[] = {
      {"empty file", "", ""},
      {"short text unchanged", "a\r\nb\n\n", "a\r\nb\n\n"},
      {"first 6000 bytes of 10000", std::string(10000, 'x'), std::string(6000, 'x')},
      {"character cut by the limit is dropped whole", cutEuro, std::string(5998, 'a')},
      {"character just inside the limit is kept", std::string(5997, 'a') + euro + "z",
       std::string(5997, 'a') + euro},
      {"200 lines give 80 without the last line feed", lines(200),
       lines(80).substr(0, lines(80).size() - 1)},
      {"80 lines ending in a line feed lose it", lines(80),
       lines(80).substr(0, lines(80).size() - 1)},
      {"79 lines keep their line feed", lines(79), lines(79)},
      {"3 lines unchanged", "one\ntwo\nthree\n", "one\ntwo\nthree\n"},
      {"latin-1 cut before the accented letter", "caf\xE9s 9b\xE9 and more", "caf"},
      {"latin-1 with the accent as the 10th byte", "123456789\xE9tail", "123456789"},
      {"surrogate is invalid", "ok\xED\xA0\x80z", "ok"},
      {"overlong slash is invalid", "a\xC0\xAF", "a"},
      {"four-byte character kept", "pic \xF0\x9F\x93\xB7", "pic \xF0\x9F\x93\xB7"},
      {"above U+10FFFF is invalid", "x\xF4\x90\x80\x80", "x"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TextPreview(dir.AddFile("t.txt", c.content));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TextPreview, BinaryAndMissingFilesHaveNoText) {
  TempDir dir;
  std::string utf16;
  // Each letter is followed by a NUL, as in "h" becoming 68 00; unlike the Latin-1 cases, such a
  // file gives an error and no excerpt.
  for (char c : std::string("hello")) utf16 += std::string{c, '\0'};

  auto binary = TextPreview(dir.AddFile("u16.txt", "\xFF\xFE" + utf16));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().code, Errc::NoPreview);
  EXPECT_EQ(binary.error().text, "no preview");

  // A NUL past the bytes read does not matter.
  auto late = TextPreview(dir.AddFile("late.log", std::string(6000, 'a') + '\0'));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->size(), 6000u);

  auto missing = TextPreview(dir / "gone.txt");
  ASSERT_FALSE(missing);
  // A file that cannot be opened must stay distinguishable from one that has no text to show.
  EXPECT_NE(missing.error().code, Errc::NoPreview);
  EXPECT_NE(missing.error().text.find("gone.txt"), std::string::npos);

  EXPECT_FALSE(TextPreview(dir.Path()));  // a folder reads as an error, not as text
}

TEST(TextPreviewJSON, WrapsTheExcerptForTheRoute) {
  TempDir dir;
  auto body = TextPreviewJSON(dir.AddFile("n.md", "# notes\n<b>&</b>\n"));
  ASSERT_TRUE(body);
  // In the raw string \n is a backslash and an n, the JSON escape; the angle brackets and
  // ampersand stay unescaped.
  EXPECT_EQ(body->dump(), R"({"text":"# notes\n<b>&</b>\n"})");
  EXPECT_FALSE(TextPreviewJSON(dir / "none.md"));
}

}  // namespace
}  // namespace brevanto
