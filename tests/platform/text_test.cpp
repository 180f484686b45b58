#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanto::platform {
namespace {

TEST(FoldCase, MapsEachLetterToOneFormAndKeepsBadBytes) {
  EXPECT_EQ(FoldCase("Brevanto BIN"), "brevanto bin");
  EXPECT_EQ(FoldCase("ÄÖÜ Ångström"), "äöü ångström");
  EXPECT_EQ(FoldCase("Привет"), "привет");
  // The capital sigma at the end of the word folds to the medial form too, so that it matches the
  // next case.
  EXPECT_EQ(FoldCase("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(FoldCase("οδος"), "οδοσ");  // the final sigma joins the medial one
  EXPECT_EQ(FoldCase("\u212A"), "k");   // the Kelvin sign is a k
  EXPECT_EQ(FoldCase(std::string("BAD \xff\xfe Bytes")), std::string("bad \xff\xfe bytes"));
}

TEST(EqualFold, ComparesCaseFoldsOfWholeTexts) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {"ascii letters", "Brevanto Bin", "brevanto BIN", true},
      {"ascii, different length", "Bin", "Bins", false},
      {"accented", "ÉTÉ", "été", true},
      {"accent is not case", "été", "ete", false},
      {"long s", "\u017Fome", "SOME", true},
      {"Kelvin sign", "kit", "\u212Ait", true},
      {"sharp s and capital sharp s", "stra\u00DFe", "STRA\u1E9EE", true},
      {"sharp s is not ss", "stra\u00DFe", "STRASSE", false},
      {"sigma forms", "ΟΔΟΣ", "οδος", true},
      // Mappings that some systems' own tables lack: the answer must not depend on the system.
      {"micro sign and mu", "\u00B5", "\u039C", true},
      {"Angstrom sign", "\u212B", "\u00E5", true},
      {"Cherokee", "\u13A0", "\uAB70", true},
      {"dotted capital I is not i", "\u0130", "i", false},
      {"dotless i is not i", "\u0131", "I", false},
      {"bad byte with folded letters", "A\xff", "a\xff", true},
      {"different bad bytes", "a\xff", "a\xfe", false},
      {"bad byte is not its Latin-1 letter", "caf\xe9", "caf\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(LowerRune, GivesTheSimpleLowerCaseMapping) {
  EXPECT_EQ(LowerRune(U'A'), U'a');
  EXPECT_EQ(LowerRune(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(LowerRune(U'\u0130'), U'i');               // dotted capital I
  EXPECT_EQ(LowerRune(U'\u03A3'), U'\u03C3');          // capital sigma
  EXPECT_EQ(LowerRune(U'\u00DF'), U'\u00DF');          // already lower case
  EXPECT_EQ(LowerRune(U'\U00010400'), U'\U00010428');  // Deseret, beyond the first plane
  EXPECT_EQ(LowerRune(U'5'), U'5');
}

}  // namespace
}  // namespace brevanto::platform
