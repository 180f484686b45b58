#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/scan_fixture.h"
#include "discovery/scanner.h"
#include "platform/path_utf8.h"
#include "support/links.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testkit::AddSized;
using testkit::Describe;
using testkit::TempDir;

constexpr int64_t kNow = 1'750'000'000;

std::vector<Found> scan(const TempDir& home, std::vector<std::string> roots, int64_t limit = 0) {
  return testkit::ScanRoots(home, std::move(roots), kNow, limit);
}

// The label comes from the last path element, ignoring case and a trailing slash. "Movies" and
// "Videos" share one label, so code that compares labels need not know the platform's folder name.
TEST(ScannerTest, RootLabelsNameTheUsualFoldersTheSameWayEverywhere) {
  struct Case {
    std::string root, want;
  } cases[] = {
      {"/home/u/Desktop", "Desktop"},
      {"/home/u/desktop/", "Desktop"},
      {"/home/u/DOWNLOADS", "Downloads"},
      {"/home/u/Documents", "Documents"},
      {"/home/u/pictures", "Pictures"},
      {"/home/u/Movies", "Videos"},
      {"/home/u/videos", "Videos"},
      {"/home/u/Code", "Code"},
      {"/home/u/OneDrive/Desktop", "Desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(rootLabel(c.root), c.want);
  }
}

TEST(ScannerTest, SamePathCleansBothPathsAndIgnoresCase) {
  EXPECT_TRUE(samePath("/home/u/Brevanto Bin", "/home/u//brevanto bin/"));
  EXPECT_TRUE(samePath("/home/u/./x/../Brevanto Bin", "/HOME/U/BREVANTO BIN"));
  EXPECT_TRUE(samePath("/home/ü/Bin", "/home/Ü/bin"));
  EXPECT_FALSE(samePath("/home/u/Bin", "/home/u/Bin2"));
  // Cleaned paths are the system's own, as the walk reports and the store keeps them: "\\" between
  // the names on Windows ("/" is only for text shown to people).
  const auto native = [](std::string text) {
    std::replace(text.begin(), text.end(), '/', PreferredSeparator());
    return text;
  };
  EXPECT_EQ(cleanPath("a//b/./c/.."), native("a/b"));
  EXPECT_EQ(cleanPath("/../x/"), native("/x"));
  EXPECT_EQ(cleanPath("../a/../.."), native("../.."));
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("///"), native("/"));
}

TEST(ScannerTest, ReportsFilesWithTheirMetadataInByteOrderOfNames) {
  TempDir home;
  AddSized(home, "Documents/c.txt", 10, 1'600'000'000);
  AddSized(home, "Documents/B.txt", 20, 1'600'000'001);
  AddSized(home, "Documents/_x.pdf", 0);
  AddSized(home, "Documents/\xc3\xa9t\xc3\xa9.md", 0);
  AddSized(home, "Documents/Z/a.png", 0);
  AddSized(home, "Documents/Screenshots/a.png", 0);

  const auto found = scan(home, {"Documents"});
  EXPECT_THAT(Describe(found, home / "Documents"),
              ElementsAre("document B.txt", "screenshot Screenshots/a.png", "photo Z/a.png",
                          "document _x.pdf", "document c.txt", "document \xc3\xa9t\xc3\xa9.md"));
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].size, 20);
  EXPECT_EQ(found[0].mtime, 1'600'000'001);
  EXPECT_EQ(found[4].size, 10);
  EXPECT_EQ(found[4].mtime, 1'600'000'000);
  for (const auto& f : found) {
    EXPECT_EQ(f.root, "Documents");
    EXPECT_FALSE(f.cloud);
    EXPECT_FALSE(f.project.has_value());
  }
}

// The exact spelling is also in the table of skipped folders, but these two are not, so it is the
// comparison with the Bin path that must exclude them. That path carries a doubled and a trailing
// slash to show that it is cleaned first.
TEST(ScannerTest, TheBinIsNeverEnteredWhateverItsCase) {
  TempDir home;
  home.AddFile("brevanto bin/binned.txt");
  home.AddFile("BREVANTO BIN/binned.txt");
  home.AddFile("kept.txt");
  // The home folder as a root, so the Bin is a direct subfolder.
  Scanner s;
  s.roots = {home.Path().string()};
  s.bin = home.Path().string() + "//Brevanto Bin/";
  EXPECT_THAT(Describe(s.Scan(), home.Path()), ElementsAre("document kept.txt"));
}

// The root itself is level 0, so files directly inside d12 are reported and d13 is not entered.
TEST(ScannerTest, WalksTwelveLevelsBelowARootAndNoDeeper) {
  TempDir home;
  fs::path twelve = "Documents";
  for (int i = 1; i <= 12; ++i) twelve /= "d" + std::to_string(i);
  home.AddFile(twelve / "deep12.txt");
  home.AddFile(twelve / "d13" / "deep13.txt");
  const auto found = scan(home, {"Documents"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::path(found[0].path).filename(), "deep12.txt");
}

// A root already covered by an earlier one adds no second set of records, even when written with a
// trailing slash. Putting the outer folder first therefore decides which label the inner files
// get.
TEST(ScannerTest, NestedAndRepeatedRootsAreWalkedOnce) {
  TempDir home;
  home.AddFile("Downloads/a.zip");
  home.AddFile("top.txt");
  const auto found = scan(home, {".", "Downloads", "Downloads/"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_THAT(Describe(found, home.Path()),
              ElementsAre("archive Downloads/a.zip", "document top.txt"));
  // Found under the first root, so it carries that root's label.
  EXPECT_EQ(found[0].root, home.Path().filename().string());
}

// The limit is shared by all roots: after five records from Documents, Pictures is not scanned. A
// record from there would show up with its full path, as it lies outside the base given to
// Describe.
TEST(ScannerTest, RecordLimitStopsTheWholeScan) {
  TempDir home;
  for (int i = 0; i < 10; ++i) home.AddFile("Documents/f" + std::to_string(i) + ".txt");
  home.AddFile("Pictures/p.jpg");
  const auto found = scan(home, {"Documents", "Pictures"}, 5);
  EXPECT_THAT(Describe(found, home / "Documents"),
              ElementsAre("document f0.txt", "document f1.txt", "document f2.txt",
                          "document f3.txt", "document f4.txt"));
}

// The package b.key is one record and uses up one place: a.txt and b.key fill the limit of 2,
// leaving c.txt out.
TEST(ScannerTest, RecordLimitCountsFolderRecordsToo) {
  TempDir home;
  home.AddFile("Documents/a.txt");
  home.AddFile("Documents/b.key/Index.zip");
  home.AddFile("Documents/c.txt");
  EXPECT_EQ(scan(home, {"Documents"}, 2).size(), 2u);
}

// A package document is reported wherever it lies, but an app bundle only in Downloads here; in
// Documents it yields no record and is not entered. Size and time cover the whole package, hidden
// files included: 300 + 5 = 305 bytes, with the hidden file the newest. Unlike a folder item, a
// package carries no project data.
TEST(ScannerTest, PackagesAndAppBundlesAreSingleRecords) {
  TempDir home;
  AddSized(home, "Documents/Slides.key/Data/one.png", 300, 1'700'000'000);
  AddSized(home, "Documents/Slides.key/.hidden", 5, 1'700'000'500);
  home.AddFile("Documents/Tool.app/Contents/Info.plist");
  AddSized(home, "Downloads/Tool.app/Contents/MacOS/tool", 1000, 1'700'000'100);
  const auto docs = scan(home, {"Documents"});
  ASSERT_THAT(Describe(docs, home / "Documents"), ElementsAre("document Slides.key"));
  EXPECT_EQ(docs[0].size, 305);
  EXPECT_EQ(docs[0].mtime, 1'700'000'500);
  EXPECT_FALSE(docs[0].project.has_value());

  Progress progress;
  Scanner s;
  s.roots = {(home / "Downloads").string()};
  s.progress = &progress;
  const auto downloads = s.Scan();
  ASSERT_THAT(Describe(downloads, home / "Downloads"), ElementsAre("installer Tool.app"));
  EXPECT_EQ(downloads[0].size, 1000);
  EXPECT_EQ(progress.files.load(), 0);  // folder records are not files
  EXPECT_EQ(progress.Root(), "Downloads");
}

// Trip holds 8 photos among 10 files, so it is walked file by file, while Stuff, with 3 among 10,
// becomes one record. App is a project because of its package.json, and Empty gives no record as
// it holds no files at any depth.
TEST(ScannerTest, LooseFoldersInDownloadsAreOneItemUnlessMostlyPhotos) {
  TempDir home;
  for (int i = 0; i < 8; ++i) home.AddFile("Downloads/Trip/p" + std::to_string(i) + ".jpg");
  home.AddFile("Downloads/Trip/a.pdf");
  home.AddFile("Downloads/Trip/b.pdf");
  for (int i = 0; i < 3; ++i)
    AddSized(home, "Downloads/Stuff/p" + std::to_string(i) + ".jpg", 100, 1'600'000'000);
  for (int i = 0; i < 6; ++i) {
    AddSized(home, "Downloads/Stuff/sub/d" + std::to_string(i) + ".pdf", 10, 1'650'000'000 + i);
  }
  // Newer than the other counted files, so it also sets the folder's last change. A hidden
  // folder's contents are included in the totals although a walk would not report them.
  AddSized(home, "Downloads/Stuff/.config/settings.ini", 7, 1'690'000'000);  // counts
  AddSized(home, "Downloads/Stuff/.skip.txt", 1000, 1'699'999'999);          // does not
  home.AddDir("Downloads/Empty/inner");
  home.AddFile("Downloads/App/package.json");
  home.AddFile("Downloads/App/index.js");
  home.AddFile("Downloads/file.zip");

  Progress progress;
  Scanner s;
  s.roots = {(home / "Downloads").string()};
  s.progress = &progress;
  s.now = FromUnixSeconds(kNow);
  const auto found = s.Scan();
  EXPECT_THAT(
      Describe(found, home / "Downloads"),
      ElementsAre("project App", "folder Stuff", "document Trip/a.pdf", "document Trip/b.pdf",
                  "photo Trip/p0.jpg", "photo Trip/p1.jpg", "photo Trip/p2.jpg",
                  "photo Trip/p3.jpg", "photo Trip/p4.jpg", "photo Trip/p5.jpg",
                  "photo Trip/p6.jpg", "photo Trip/p7.jpg", "archive file.zip"));
  ASSERT_GE(found.size(), 2u);
  const Found& stuff = found[1];
  ASSERT_TRUE(stuff.project.has_value());
  EXPECT_EQ(stuff.project->files, 10);
  // Three photos of 100 bytes, six PDFs of 10 and the 7-byte settings file: 300 + 60 + 7 = 367.
  // The 1000 bytes of .skip.txt would stand out.
  EXPECT_EQ(stuff.project->bytes, 367);
  EXPECT_EQ(stuff.size, 367);
  EXPECT_EQ(stuff.project->lastChange, 1'690'000'000);
  EXPECT_EQ(stuff.mtime, 1'690'000'000);
  EXPECT_EQ(stuff.project->measured, kNow);
  EXPECT_EQ(stuff.project->depsBytes, 0);
  EXPECT_FALSE(stuff.project->git);
  EXPECT_FALSE(stuff.project->partial);
  EXPECT_EQ(stuff.root, "Downloads");
  EXPECT_EQ(progress.files.load(), 11);  // the ten Trip files and file.zip
}

// The same Mixed folder is one item on the Desktop and two files in Documents. Outer stays a
// single item although two of its three files are photos, which is not enough to have it walked.
// When Outer is itself the root, Inner lies below a root that is neither Desktop nor Downloads and
// is walked.
TEST(ScannerTest, OnlyDirectSubfoldersOfDownloadsAndDesktopBecomeFolderItems) {
  TempDir home;
  for (const char* root : {"Desktop", "Documents"}) {
    home.AddFile(fs::path(root) / "Mixed/a.pdf");
    home.AddFile(fs::path(root) / "Mixed/b.zip");
  }
  home.AddFile("Desktop/Outer/Inner/a.pdf");
  home.AddFile("Desktop/Outer/Inner/b.png");
  home.AddFile("Desktop/Outer/c.png");
  EXPECT_THAT(Describe(scan(home, {"Desktop", "Documents"}), home.Path()),
              ElementsAre("folder Desktop/Mixed", "folder Desktop/Outer",
                          "document Documents/Mixed/a.pdf", "archive Documents/Mixed/b.zip"));
  // Deeper than one level, a mixed folder is walked file by file.
  EXPECT_THAT(Describe(scan(home, {"Desktop/Outer"}), home / "Desktop/Outer"),
              ElementsAre("document Inner/a.pdf", "photo Inner/b.png", "photo c.png"));
}

// The .git folder would make code a project, but a root is walked regardless, or everything in it
// would collapse into one record. The folder scripts qualifies by its share of code, 5 of 6 files,
// and tool by its Cargo.toml. The capital P keeps other from being a project, so its file is
// listed by itself.
TEST(ScannerTest, ProjectFoldersAreOneRecordButARootNeverIs) {
  TempDir home;
  home.AddFile("code/.git/HEAD");
  home.AddFile("code/notes.txt");
  home.AddFile("code/tool/Cargo.toml");
  home.AddFile("code/tool/src/main.rs");
  for (int i = 0; i < 5; ++i) home.AddFile("code/scripts/s" + std::to_string(i) + ".py");
  home.AddFile("code/scripts/readme.txt");
  home.AddFile("code/other/Package.json");
  const auto found = scan(home, {"code"});
  EXPECT_THAT(Describe(found, home / "code"),
              ElementsAre("document notes.txt", "code other/Package.json", "project scripts",
                          "project tool"));
  for (const auto& f : found) {
    if (f.kind == Kind::Project) {
      ASSERT_TRUE(f.project.has_value());
      EXPECT_EQ(f.root, "code");
    }
  }
}

// A root that is a plain file is treated like a missing one, and later roots are still scanned.
TEST(ScannerTest, MissingRootsContributeNothing) {
  TempDir home;
  home.AddFile("Documents/a.txt");
  home.AddFile("file-root.txt");
  EXPECT_THAT(Describe(scan(home, {"Missing", "file-root.txt", "Documents"}), home / "Documents"),
              ElementsAre("document a.txt"));
}

// Returns total size and newest file time. Folders use up visits but add neither bytes nor time,
// so a limit of 1 ends at pkg itself with zeros. A limit of 4 reaches .c, a and a/1.bin, giving 8
// + 1 = 9 bytes and a newest time of 100. A missing folder also gives zeros.
TEST(ScannerTest, DirStatsStopsAfterItsVisitLimit) {
  TempDir home;
  AddSized(home, "pkg/a/1.bin", 1, 100);
  AddSized(home, "pkg/a/2.bin", 2, 300);
  AddSized(home, "pkg/b.bin", 4, 200);
  AddSized(home, "pkg/.c", 8, 50);
  const std::string pkg = (home / "pkg").string();
  // Visits in order: pkg, .c, a, a/1.bin, a/2.bin, b.bin.
  EXPECT_EQ(dirStats(pkg, 20000), std::make_pair(int64_t{15}, int64_t{300}));
  EXPECT_EQ(dirStats(pkg, 4), std::make_pair(int64_t{9}, int64_t{100}));
  EXPECT_EQ(dirStats(pkg, 1), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(dirStats((home / "none").string(), 10), std::make_pair(int64_t{0}, int64_t{0}));
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

TEST(WatchFoldersTest, RootsAndTheFoldersDirectlyInsideThatTheWalkLooksAt) {
  TempDir home;
  home.AddFile("Downloads/loose.pdf");
  home.AddDir("Downloads/Trip/deeper");         // Trip is watched, deeper is not
  home.AddDir("Downloads/.cache");              // hidden
  home.AddDir("Downloads/node_modules");        // skipped by name
  home.AddDir("Downloads/Tool.app");            // a bundle: one record, never entered
  home.AddDir("Downloads/Slides.key");          // a package document
  home.AddFile("Downloads/site/package.json");  // a project: its measurement is reused
  home.AddDir("Documents/Work");
  home.AddDir("Brevanto Bin/binned");
  testkit::MakeLinkWherePossible(home / "Documents/Work", home / "Downloads/link");
  // The home folder as a root, then two of its folders again (one written with a trailing
  // separator), one of them twice, and one that is missing.
  const std::vector<std::string> roots = {
      home.Path().string(), (home / "Downloads").string(), (home / "Documents/").string(),
      (home / "Downloads").string(), (home / "Missing").string()};
  std::vector<std::string> got = WatchFolders(roots, (home / "brevanto bin").string());
  for (auto& p : got) p = testkit::RelativeText(p, home.Path());
  EXPECT_THAT(got, ElementsAre(".", "Documents", "Downloads", "Downloads/Trip", "Documents/Work"));
}

}  // namespace
}  // namespace brevanto
