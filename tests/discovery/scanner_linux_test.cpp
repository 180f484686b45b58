// Scanner and project tests that need Linux: links (Wine makes none), named pipes, names that are
// not UTF-8 or that Windows refuses (a control character, two names that differ only in case in
// one folder), and folders made unreadable by their mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/projects.h"
#include "discovery/scan_fixture.h"
#include "support/special_files.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testkit::AddSized;
using testkit::Describe;
using testkit::TempDir;

constexpr int64_t kNow = 1'750'000'000;

std::vector<Found> scan(const TempDir& home, std::vector<std::string> roots) {
  return testkit::ScanRoots(home, std::move(roots), kNow);
}

TEST(ScannerTest, LinksLoopsPipesAndBadNamesContributeNothing) {
  TempDir home;
  home.AddFile("Documents/real.txt");
  home.AddFile("Documents/sub/inner.txt");
  fs::create_directory_symlink(home / "Documents", home / "Documents/sub/loop");
  fs::create_directory_symlink(home / "Documents/sub", home / "Documents/sub-link");
  fs::create_symlink(home / "Documents/real.txt", home / "Documents/real-link.txt");
  ASSERT_TRUE(testkit::MakePipe(home / "Documents/pipe.txt"));
  home.AddFile("Documents/bad\xff.txt");
  home.AddFile("Documents/bad\xfe/inside.txt");
  // A pipe would block anyone who opened it: the scan finishing proves files are never opened.
  EXPECT_THAT(Describe(scan(home, {"Documents"}), home / "Documents"),
              ElementsAre("document real.txt", "document sub/inner.txt"));
}

TEST(ScannerTest, ALinkedRootIsFollowed) {
  TempDir home;
  home.AddFile("elsewhere/doc.txt");
  fs::create_directory_symlink(home / "elsewhere", home / "Documents");
  EXPECT_THAT(Describe(scan(home, {"Documents"}), home / "Documents"),
              ElementsAre("document doc.txt"));
}

TEST(ScannerTest, UnreadableFoldersAndMissingRootsContributeNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir home;
  home.AddFile("Documents/a.txt");
  home.AddFile("Documents/locked/secret.txt");
  home.AddFile("Documents/z.txt");
  fs::permissions(home / "Documents/locked", fs::perms::none);
  const auto found = scan(home, {"Missing", "Documents"});
  fs::permissions(home / "Documents/locked", fs::perms::owner_all);
  EXPECT_THAT(Describe(found, home / "Documents"), ElementsAre("document a.txt", "document z.txt"));
}

TEST(ProjectsTest, UnreadableSubfoldersAreLeftOut) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir home;
  AddSized(home, "p/go.mod", 10);
  AddSized(home, "p/locked/big.bin", 1000);
  fs::permissions(home / "p/locked", fs::perms::none);
  const Found f = MeasureProject((home / "p").string(), "Code", {}, kNow);
  fs::permissions(home / "p/locked", fs::perms::owner_all);
  EXPECT_EQ(f.project->bytes, 10);
  EXPECT_EQ(f.project->files, 1);
}

TEST(ScannerTest, HiddenJunkLockAndSystemNamesAreNeverReportedOrEntered) {
  TempDir home;
  for (const char* name :
       {"~$Report.docx", ".hidden.txt", "desktop.ini", "Thumbs.db", ".DS_Store", "_moved.csv",
        "Icon\r", "Thumbs.DB", "keep.txt", ".git/config", "node_modules/x.txt", "AppData/x.txt",
        "appdata/x.txt", "Library/x.txt", "Brevanto Bin/x.txt", "__pycache__/x.txt",
        "Photos.photoslibrary/x.jpg", "Music.band/x.txt", "~$dir/x.txt"}) {
    home.AddFile(fs::path("Documents") / name);
  }
  EXPECT_THAT(Describe(scan(home, {"Documents"}), home / "Documents"),
              ElementsAre("other Thumbs.DB", "document appdata/x.txt", "document keep.txt"));
}

}  // namespace
}  // namespace brevanto
