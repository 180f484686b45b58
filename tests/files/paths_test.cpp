#include "files/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/links.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

TEST(PathsTest, WithinComparesWholeElementsWithoutRegardToCase) {
  struct Case {
    const char* path;
    const char* base;
    bool want;
  };
  // "/home/anne" begins with the text "/home/ann" but is a different element, so a plain prefix
  // test would be wrong. Dots are resolved first: "/home/ann/../bob" is /home/bob and falls
  // outside. A path also lies within itself.
  const Case cases[] = {
      {"/home/ann/Documents", "/home/ann", true},
      {"/home/ann", "/home/ann", true},
      {"/home/ann/", "/home/ann", true},
      {"/HOME/Ann/docs", "/home/ann", true},
      {"/home/ann/a/..", "/home/ann", true},
      {"/home/ÄNNE/x", "/home/änne", true},
      {"/home/anne", "/home/ann", false},
      {"/home/ann/../bob", "/home/ann", false},
      {"/home", "/home/ann", false},
      {"/", "/home/ann", false},
      {"/anything", "/", true},
      {"relative/x", "/home/ann", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.base);
    EXPECT_EQ(within(c.path, c.base), c.want);
  }
}

TEST(PathsTest, SamePathCleansAndFoldsCase) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Repeated and trailing slashes and dot elements are cleaned away before comparing, so neither
  // path has to be in tidy form.
  const Case cases[] = {
      {"/home/ann//Documents/", "/home/ann/Documents", true},
      {"/home/ann/./Documents", "/home/ann/documents", true},
      {"/home/ann/x/../Documents", "/home/ann/Documents", true},
      {"/home/ΟΔΟΣ", "/home/οδος", true},  // capital, medial and final sigma fold together
      {"/home/ann/Documents", "/home/ann/Document", false},
      {"/home/ann", "/home/ann/Documents", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.want);
  }
}

// The Bin, the home folder and the roots are recognised by both comparisons; they must agree on
// which names differ only in case, or a folder could be the Bin to one and not to the other.
TEST(PathsTest, SamePathAndWithinAgreeOnWhichNamesDifferOnlyInCase) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"ascii letters", "/home/ann/Brevanto Bin", "/HOME/ANN/brevanto BIN", true},
      {"sharp s and capital sharp s", "/home/Stra\u00DFe", "/home/STRA\u1E9EE", true},
      {"sharp s is not ss", "/home/Stra\u00DFe", "/home/STRASSE", false},
      {"sigma forms", "/home/\u039F\u0394\u039F\u03A3", "/home/\u03BF\u03B4\u03BF\u03C2", true},
      {"long s", "/home/\u017Fam", "/home/Sam", true},
      {"bad bytes kept, letters folded", "/home/A\xff", "/home/a\xff", true},
      {"different bad bytes", "/home/a\xff", "/home/a\xfe", false},
      {"Latin-1 byte is not its letter", "/home/caf\xe9", "/home/caf\u00e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two paths are the same exactly when each lies within the other, and a child of one then lies
    // within the other too.
    EXPECT_EQ(samePath(c.a, c.b), c.same);
    EXPECT_EQ(within(c.a, c.b), c.same);
    EXPECT_EQ(within(c.b, c.a), c.same);
    EXPECT_EQ(within(c.a + "/x", c.b), c.same);
  }
}

class ResolveDestTest : public ::testing::Test {
 protected:
  // bin_ is only a path here. Unless a test creates the folder, the Bin must be recognised by name
  // alone.
  ResolveDestTest() : home_(dir_.AddDir("home")), bin_(home_ / "Brevanto Bin") {}

  Result<fs::path> resolve(const std::string& dest) { return ResolveDest(dest, home_, bin_); }

  void expectRejected(const std::string& dest) {
    SCOPED_TRACE("destination \"" + dest + "\"");
    auto r = resolve(dest);
    // A failed ASSERT leaves only this helper, so the caller goes on to its next destination.
    ASSERT_FALSE(r) << "resolved to " << r->string();
    EXPECT_EQ(r.error().code, Errc::BadDestination);
    EXPECT_EQ(r.error().text, "destination must be a normal folder inside your home folder");
  }

  TempDir dir_;
  fs::path home_;
  fs::path bin_;
};

TEST_F(ResolveDestTest, AcceptsTheUsualWaysOfWritingAFolder) {
  struct Case {
    std::string dest;
    std::string want;  // relative to the home folder
  };
  const Case cases[] = {
      {"Documents/Receipts", "Documents/Receipts"},
      {"~/Documents/Receipts", "Documents/Receipts"},
      {"Documents\\Receipts", "Documents/Receipts"},
      {"  Documents/Receipts \t", "Documents/Receipts"},
      {"Documents/ Taxes", "Documents/ Taxes"},
      {"Pictures/2024 Trip (Rome)", "Pictures/2024 Trip (Rome)"},
      {"Photos/Übersicht", "Photos/Übersicht"},
      {std::string(120, 'a'), std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = resolve(c.dest);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, home_ / testkit::U8Path(c.want));
  }
}

TEST_F(ResolveDestTest, RejectsTextsThatAreNotANormalFolderName) {
  // This is stricter than the path comparisons: a trailing slash, a double slash or a "." element
  // is refused rather than cleaned. A tilde is accepted only as a leading "~/". The explicit
  // length 8 keeps the text after the NUL, which would otherwise be cut to "nul". 121 letters fail
  // where 120 pass above.
  const std::string cases[] = {
      "",
      "   ",
      "~",
      "~/",
      "Documents/Receipts/",
      "a//b",
      "../Desktop",
      "Documents/../../etc",
      "Documents/./x",
      "/etc",
      "\\etc",
      "C:/Temp",
      "Docs:x",
      ".config/x",
      "Documents/.hidden",
      "Taxes./x",
      "Taxes /x",
      "a*b",
      "what?",
      "x<y",
      "x>y",
      "x|y",
      "say \"hi\"",
      "tilde~name",
      "tab\there",
      std::string("nul\0byte", 8),
      std::string(121, 'a'),
      "AppData/Roaming",
      "appdata",
      "Library/x",
      "APPLICATIONS",
      "brevanto bin/x",
      "Brevanto Bin",
  };
  for (const auto& dest : cases) expectRejected(dest);
}

TEST_F(ResolveDestTest, RejectsProtectedFoldersReachedThroughALink) {
  if (testkit::RunningUnderWine()) GTEST_SKIP() << testkit::kNoLinksUnderWine;
  fs::create_directories(bin_);
  fs::create_directories(home_ / "AppData" / "Local");
  fs::create_directories(home_ / "Documents");
  testkit::MakeLink(bin_, home_ / "Documents" / "Old stuff");
  testkit::MakeLink(home_ / "AppData" / "Local", home_ / "Cache");
  testkit::MakeLink("../AppData", home_ / "Documents" / "Settings");

  expectRejected("Documents/Old stuff");
  expectRejected("Documents/Old stuff/New/Deeper");
  expectRejected("Cache");
  expectRejected("Documents/Settings/x");
  EXPECT_TRUE(resolve("Documents/Fine"));
}

TEST_F(ResolveDestTest, LinksMayLeadToAnotherDiskButNotIntoHiddenFoldersOrThroughFiles) {
  if (testkit::RunningUnderWine()) GTEST_SKIP() << testkit::kNoLinksUnderWine;
  // Documents kept on another disk, reached through a link in the home folder.
  const fs::path otherDisk = dir_.AddDir("data/Documents");
  testkit::MakeLink(otherDisk, home_ / "Documents");
  fs::create_directories(home_ / ".config" / "app");
  testkit::MakeLink(home_ / ".config", home_ / "Settings");
  testkit::MakeLink(dir_.AddDir("data/.snapshots"), home_ / "Snapshots");
  testkit::MakeLink(dir_ / "missing", home_ / "Dangling");
  dir_.AddFile("home/notes.txt", "x");
  fs::create_directories(home_ / "Pictures");
  testkit::MakeLink(home_ / "Pictures", home_ / "Pics");

  for (const char* dest : {"Documents", "Documents/Receipts", "Pics/2024"}) {
    SCOPED_TRACE(dest);
    auto r = resolve(dest);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, home_ / dest);
  }
  expectRejected("Settings");
  expectRejected("Settings/app/x");
  expectRejected("Snapshots/x");
  expectRejected("Dangling/Sub");
  expectRejected("notes.txt");
  expectRejected("notes.txt/x");
}

}  // namespace
}  // namespace brevanto
