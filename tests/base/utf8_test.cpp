#include "base/utf8.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

TEST(DecodeUTF8, TakesWholeStrictSequencesAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    size_t len;  // 0: not a valid sequence
    char32_t rune;
  } cases[] = {
      {"ascii", "a!", 1, U'a'},
      {"nul", std::string("\0x", 2), 1, 0},
      {"two bytes, lowest", "\xC2\x80", 2, 0x80},
      {"two bytes", "\xC3\xA9t", 2, U'é'},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, 0x800},
      {"three bytes", "\xE6\x97\xA5", 3, U'日'},
      {"just below the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"just above the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'😀'},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"stray continuation", "\x80", 0, 0},
      {"overlong slash, two bytes", "\xC0\xAF", 0, 0},
      {"overlong, C1 lead", "\xC1\xBF", 0, 0},
      {"overlong, three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong, four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
      {"truncated, two bytes", "\xC3", 0, 0},
      {"truncated, three bytes", "\xE6\x97", 0, 0},
      {"truncated, four bytes", "\xF0\x9F\x98", 0, 0},
      {"continuation replaced by ascii", "\xE6\x97x", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t rune = U'?';
    EXPECT_EQ(DecodeUTF8(c.in, rune), c.len);
    EXPECT_EQ(rune, c.len == 0 ? U'?' : c.rune);
    EXPECT_EQ(ValidUTF8(c.in), c.len > 0);  // what follows the first sequence is valid
    if (c.len > 0) {
      std::string encoded;
      EncodeUTF8(c.rune, encoded);
      EXPECT_EQ(encoded, c.in.substr(0, c.len));
    }
  }
  char32_t rune = U'?';
  EXPECT_EQ(DecodeUTF8("", rune), 0u);
  EXPECT_TRUE(ValidUTF8(""));
}

TEST(EncodeUTF8, WritesTheReplacementCharacterForValuesWithoutAnEncoding) {
  for (const char32_t rune : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out = "x";
    EncodeUTF8(rune, out);
    EXPECT_EQ(out, "x\xEF\xBF\xBD") << std::hex << static_cast<uint32_t>(rune);
  }
}

TEST(ValidUTF8Prefix, StopsAtTheFirstBadOrUnfinishedSequence) {
  EXPECT_EQ(ValidUTF8Prefix("plain"), 5u);
  EXPECT_EQ(ValidUTF8Prefix("\xC3\xA9t\xC3\xA9"), 5u);
  EXPECT_EQ(ValidUTF8Prefix("ab\xE6\x97"), 2u);  // a read that ended inside a character
  EXPECT_EQ(ValidUTF8Prefix("ab\xFF\xC3\xA9"), 2u);
  EXPECT_EQ(ValidUTF8Prefix(""), 0u);
}

TEST(ReplaceInvalidUTF8, KeepsValidTextAndReplacesEachBadByte) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii", "plain.txt", "plain.txt"},
      {"multibyte", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7"},
      {"lone byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.out);
  }
}

}  // namespace
}  // namespace brevanto
