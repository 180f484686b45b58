#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "discovery/classify.h"
#include "support/print_kinds.h"

namespace brevanto {
namespace {

// Both kinds of slash end a path element, so the dot in "dir.d" is not mistaken for one in the
// file name. A leading dot counts like any other, which gives ".bashrc" the extension "bashrc".
// The last two rows need Unicode lower-casing, since an ASCII-only fold would leave their capitals
// alone.
TEST(ClassifyTest, ExtTakesTheLowerCaseTextAfterTheLastDotOfTheLastElement) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Report.PDF", "pdf"},
      {"archive.tar.gz", "gz"},
      {".bashrc", "bashrc"},
      {"README", ""},
      {"name.", ""},
      {"C:\\dir.d\\file", ""},
      {"/home/u/dir.d/file", ""},
      {"/home/u/dir.d/photo.JPEG", "jpeg"},
      {"Été.ÉPS", "éps"},
      {"x.ΣΑ", "σα"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ext(c.name), c.want);
  }
}

// The screenshot rule overrides only pictures and videos, so "Screenshot 1.pdf" stays a Document.
// A name has to begin with a known phrase: "snippet.png" qualifies, "my snippet.png" does not. For
// the folder, the last element alone counts and must match as a whole, ignoring case and a
// trailing slash, so a photo in "Screenshots/2024" stays a Photo. A name that is not valid UTF-8
// is still classified by its extension.
TEST(ClassifyTest, KindsFollowTheExtensionAndScreenshotsTheirNameOrFolder) {
  struct Case {
    std::string name, folder;
    Kind want;
  } cases[] = {
      {"IMG_2041.JPG", "/home/u/Pictures", Kind::Photo},
      {"IMG_2041.JPG", "/home/u/Pictures/Screenshots/2024", Kind::Photo},
      {"Screen Shot 2023-05-01 at 10.00.00.png", "/home/u/Desktop", Kind::Screenshot},
      {"Bildschirmfoto 2024.png", "/home/u/Desktop", Kind::Screenshot},
      {"capture d’écran.png", "/home/u/Desktop", Kind::Screenshot},
      {"Capture d'Écran 1.png", "/home/u/Desktop", Kind::Screenshot},
      {"capture de écran.png", "/home/u/Desktop", Kind::Photo},
      {"スクリーンショット 2024.png", "/home/u/Desktop", Kind::Screenshot},
      {"snippet.png", "/home/u/Desktop", Kind::Screenshot},
      {"my snippet.png", "/home/u/Desktop", Kind::Photo},
      {"Screen Recording 2024.mov", "/home/u/Desktop", Kind::Screenshot},
      {"holiday.mp4", "/home/u/Pictures/screenshots", Kind::Screenshot},
      {"holiday.mp4", "/home/u/Pictures/SCREENSHOTS/", Kind::Screenshot},
      {"holiday.mp4", "/home/u/Pictures/My Screenshots", Kind::Video},
      {"Screenshot 1.pdf", "/home/u/Desktop", Kind::Document},
      {"notes.txt", "/home/u/Screenshots", Kind::Document},
      {"Screenshot.heic", "/home/u/Desktop", Kind::Screenshot},
      {"setup.EXE", "/home/u/Downloads", Kind::Installer},
      {"notes.md", "/home/u/Documents", Kind::Document},
      {"main.h", "/home/u/src", Kind::Code},
      {"Makefile", "/home/u/src", Kind::Other},
      {"LICENSE", "/home/u/src", Kind::Other},
      {".env", "/home/u/src", Kind::Code},
      {"backup.tar.gz", "/home/u/Downloads", Kind::Archive},
      {"song.FLAC", "/home/u/Music", Kind::Audio},
      {"bad\xff.png", "/home/u/Desktop", Kind::Photo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.folder);
    EXPECT_EQ(Classify(c.name, c.folder), c.want);
  }
}

TEST(ClassifyTest, TablesHoldExactlyTheirMembers) {
  EXPECT_EQ(kindByExt().size(), 143u);
  std::map<Kind, int> perKind;
  for (const auto& [ext, kind] : kindByExt()) ++perKind[kind];
  EXPECT_EQ(perKind, (std::map<Kind, int>{{Kind::Photo, 21},
                                          {Kind::Video, 11},
                                          {Kind::Audio, 10},
                                          {Kind::Document, 27},
                                          {Kind::Archive, 11},
                                          {Kind::Installer, 16},
                                          {Kind::Code, 47}}));
  EXPECT_EQ(junkNames().size(), 6u);
  EXPECT_EQ(junkNames().count(std::string("Icon") + '\r'), 1u);
  EXPECT_EQ(junkNames().count("Icon"), 0u);
  EXPECT_EQ(junkNames().count("thumbs.db"), 0u);
  EXPECT_EQ(skipDirs().size(), 14u);
  EXPECT_EQ(skipDirs().count("Brevanto Bin"), 1u);
  EXPECT_EQ(skipDirs().count("$RECYCLE.BIN"), 1u);
  EXPECT_EQ(bundleExts().size(), 18u);
  EXPECT_EQ(bundleExts().count("lrcat-data"), 1u);
  EXPECT_EQ(packageDocExts(), (NameSet{"pages", "numbers", "key", "rtfd"}));
  EXPECT_EQ(depDirs().size(), 18u);
  EXPECT_EQ(depDirs().count("Build"), 0u);
}

// The two patterns are independent: "image (3).jpg" matches both and "report (2).pdf" only the
// copy suffix. A copy number in brackets needs a space before it, and "-1" counts as a copy where
// "-12" does not.
TEST(ClassifyTest, GenericNamesAndCopySuffixes) {
  struct Case {
    std::string name;
    bool generic, copy;
  } cases[] = {
      {"Untitled.png", true, false},         {"image (3).jpg", true, true},
      {"IMG-12.png", true, false},           {"download.pdf", true, false},
      {"Copy of budget.xlsx", false, false}, {"copy of 2.xlsx", true, false},
      {"imagery.png", false, false},         {"report (2).pdf", false, true},
      {"report-1.pdf", false, true},         {"report-12.pdf", false, false},
      {"report(2).pdf", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(re2::RE2::PartialMatch(c.name, genericName()), c.generic);
    EXPECT_EQ(re2::RE2::PartialMatch(c.name, copySuffix()), c.copy);
  }
}

// The first topic that matches anywhere in the name wins, in the listed order.
TEST(ClassifyTest, DocumentTopicsAreTriedInOrder) {
  // Returns the destination of the first match, or an empty string when no topic fits.
  auto topic = [](const std::string& name) -> std::string {
    for (const auto& t : docTopics()) {
      if (re2::RE2::PartialMatch(name, *t.pattern)) return t.dest;
    }
    return "";
  };
  ASSERT_EQ(docTopics().size(), 8u);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Invoice-2024.pdf", "Documents/Receipts"},
      {"order_7.pdf", "Documents/Receipts"},
      {"bank invoice.pdf", "Documents/Receipts"},
      {"syntax-notes.pdf", "Documents/Finance"},
      {"W2 2023.pdf", "Documents/Finance"},
      {"Boarding Pass.pdf", "Documents/Travel"},
      {"signed lease.pdf", "Documents/Contracts"},
      {"cv.pdf", "Documents/Career"},
      {"My CV.pdf", "Documents/Career"},
      {"my_cv.pdf", ""},
      {"Résumé.pdf", "Documents/Career"},
      {"router guide.pdf", "Documents/Manuals"},
      {"label-maker.pdf", "Documents/Health"},
      {"pitch.key", "Documents/Presentations"},
      {"holiday.jpg", ""},
  };
  // "bank invoice.pdf" shows the order at work, and "my_cv.pdf" finds no topic although "My
  // CV.pdf" does, because an underscore does not separate words the way a space does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(topic(c.name), c.want);
  }
}

}  // namespace
}  // namespace brevanto
