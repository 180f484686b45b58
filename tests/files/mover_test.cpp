#include "files/mover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/mover_fixture.h"
#include "files/mover_testing.h"
#include "files/transfer.h"
#include "platform/files.h"
#include "support/file_mode.h"
#include "support/other_volume.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::logLines;
using testkit::MoverTest;
using testkit::OtherVolumeDir;
using testkit::present;
using testkit::ReadFile;

TEST_F(MoverTest, TakenNamesInTheBinGetACounterBeforeTheExtension) {
  struct Case {
    std::string name;
    bool folder;
    std::vector<std::string> want;  // names in the Bin after binning it once, twice, …
  };
  const Case cases[] = {
      {"a.txt", false, {"a.txt", "a (2).txt", "a (3).txt"}},
      {"Photos", true, {"Photos", "Photos (2)"}},
      {"archive.tar.gz", false, {"archive.tar.gz", "archive.tar (2).gz"}},
      {".bashrc", false, {".bashrc", " (2).bashrc"}},
      {"name.", false, {"name.", "name (2)."}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& want : c.want) {
      const std::string content = "content " + std::to_string(++n);
      const fs::path from = home_ / ("Downloads" + std::to_string(n)) / c.name;
      if (c.folder) {
        dir_.AddFile(from.lexically_relative(dir_.Path()) / "inside.txt", content);
      } else {
        dir_.AddFile(from.lexically_relative(dir_.Path()), content);
      }
      auto moved = mover_.ToBin(from);
      ASSERT_TRUE(moved) << moved.error().text;
      EXPECT_EQ(moved->path, bin() / want);
      EXPECT_FALSE(present(from));
      EXPECT_EQ(ReadFile(c.folder ? moved->path / "inside.txt" : moved->path), content);
    }
  }
}

TEST_F(MoverTest, EveryMoveIsLoggedAfterTheHeader) {
  // The log holds native paths, as the mover made them.
  const auto a = dir_.AddFile("home/Downloads/a,b.txt", "a").make_preferred();
  auto binned = mover_.ToBin(a);
  ASSERT_TRUE(binned);
  auto filed = mover_.File(binned->path, "Documents/Receipts");
  ASSERT_TRUE(filed) << filed.error().text;
  ASSERT_TRUE(mover_.Restore(filed->path, a));
  EXPECT_EQ(ReadFile(a), "a");

  const auto lines = logLines(bin());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "time,action,from,to");
  const std::string t = lines[1].substr(0, lines[1].find(','));
  EXPECT_EQ(lines[1], t + ",bin,\"" + a.string() + "\",\"" + binned->path.string() + "\"");
  EXPECT_EQ(lines[2], t + ",file,\"" + binned->path.string() + "\",\"" +
                          (home_ / "Documents" / "Receipts" / "a,b.txt").string() + "\"");
  EXPECT_EQ(lines[3], t + ",restore,\"" + filed->path.string() + "\",\"" + a.string() + "\"");
}

TEST_F(MoverTest, FilingIntoTheFolderItIsInMovesNothing) {
  const auto f = dir_.AddFile("home/Documents/Receipts/r.pdf", "r");
  auto r = mover_.File(f, "documents/receipts");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, f);
  EXPECT_EQ(ReadFile(f), "r");
  EXPECT_FALSE(present(bin() / "_moved.csv"));
}

TEST_F(MoverTest, RefusedDestinationsCreateAndMoveNothing) {
  const auto folder = dir_.AddFile("home/Projects/site/index.html", "x").parent_path();
  struct Case {
    const char* name;
    fs::path path;
    const char* dest;
  };
  // The second destination does not exist yet, so the check has to work on the path and run before
  // any folder is created; otherwise "old" would be left inside the source.
  const Case cases[] = {
      {"a folder into itself", folder, "Projects/site"},
      {"a folder below itself", folder, "Projects/site/old/2024"},
      {"outside the home folder", folder, "../x"},
      {"into the Bin", folder, "Brevanto Bin/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mover_.File(c.path, c.dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::BadDestination);
    EXPECT_EQ(r.error().text, "destination must be a normal folder inside your home folder");
    EXPECT_EQ(ReadFile(folder / "index.html"), "x");
    EXPECT_FALSE(present(folder / "old"));
    EXPECT_FALSE(present(bin()));
  }
}

TEST_F(MoverTest, AMissingSourceFailsWithoutALogLine) {
  auto r = mover_.ToBin(home_ / "Downloads" / "gone.txt");
  ASSERT_FALSE(r);
  // The message has to name the file, while its exact wording is left open.
  EXPECT_NE(r.error().text.find("gone.txt"), std::string::npos) << r.error().text;
  EXPECT_FALSE(present(bin() / "_moved.csv"));
}

TEST_F(MoverTest, RestoreOntoATakenPathFailsAndLeavesBoth) {
  const auto a = dir_.AddFile("home/Desktop/a.txt", "old");
  auto binned = mover_.ToBin(a);
  ASSERT_TRUE(binned);
  dir_.AddFile("home/Desktop/a.txt", "new");

  auto r = mover_.Restore(binned->path, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "a file already exists at the original location");
  EXPECT_EQ(ReadFile(a), "new");
  EXPECT_EQ(ReadFile(binned->path), "old");
  EXPECT_EQ(logLines(bin()).size(), 2u);  // header and the bin record
}

TEST_F(MoverTest, RestoreRecreatesTheFormerFolder) {
  const auto a = dir_.AddFile("home/Desktop/Old/a.txt", "a");
  auto binned = mover_.ToBin(a);
  ASSERT_TRUE(binned);
  fs::remove(home_ / "Desktop" / "Old");
  ASSERT_TRUE(mover_.Restore(binned->path, a));
  EXPECT_EQ(ReadFile(a), "a");
}

TEST_F(MoverTest, ANameTakenJustBeforeTheMoveIsNotOverwritten) {
  OtherVolumeDir other;
  const auto local = dir_.AddFile("home/Downloads/a.txt", "mine");
  std::vector<fs::path> sources = {local};
  if (other.UsableAgainst(dir_.Path())) {
    fs::create_directories(other / "Stick");
    std::ofstream(other / "Stick" / "b.txt") << "mine too";
    fs::create_directories(other / "Stick" / "Folder");
    std::ofstream(other / "Stick" / "Folder" / "c.txt") << "mine as well";
    sources.push_back(other / "Stick" / "b.txt");
    sources.push_back(other / "Stick" / "Folder");
  }
  // Whatever name the mover settles on first, someone else takes it a moment before the move.
  int raced = 0;
  MoverTesting::SetBeforeMove(mover_, [&](const fs::path& to) {
    if (raced++ % 2 == 0) std::ofstream(to) << "theirs";
  });
  for (const auto& from : sources) {
    SCOPED_TRACE(from.string());
    const std::string name = from.filename().string();
    auto moved = mover_.ToBin(from);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(ReadFile(bin() / name), "theirs");
    const auto [stem, ext] = SplitExt(name);
    EXPECT_EQ(moved->path, bin() / (stem + " (2)" + ext));
    EXPECT_FALSE(present(from));
  }
}

TEST_F(MoverTest, ARecordLeftByAnEarlierVersionIsStillFinishedAndLogged) {
  // A move across volumes of a version whose records held four paths and the copy's identity,
  // cut off after the copy landed and the source was removed, before its log record.
  const fs::path source = home_ / "Downloads" / "a.txt";
  const fs::path target = dir_.AddFile("home/Brevanto Bin/a.txt", "a");
  const auto st = platform::LStat(target);
  ASSERT_TRUE(st);
  const std::string text = source.string() + '\0' + (bin() / ".brevanto-part-x").string() + '\0' +
                           target.string() + '\0' +
                           (source.parent_path() / ".brevanto-gone-x").string() + '\0' +
                           std::to_string(st->device) + ":" + std::to_string(st->inode) + '\0';
  std::ofstream(bin() / ".moving-x", std::ios::binary) << text;

  Mover restarted(home_, bin());
  EXPECT_FALSE(present(bin() / ".moving-x"));
  EXPECT_EQ(ReadFile(target), "a");
  const auto lines = logLines(bin());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(",bin," + source.string() + "," + target.string()), std::string::npos)
      << lines[1];
}

TEST(UniquePathTest, GivesUpAfterTheLastNumberedName) {
  std::vector<std::string> asked;
  auto r = FirstFreeName(
      "a.txt",
      [&](const std::string& n) {
        asked.push_back(n);
        return false;
      },
      "a.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("10000"), std::string::npos) << r.error().text;
  ASSERT_EQ(asked.size(), size_t{kMaxNameProbes} + 1);
  EXPECT_EQ(asked[1], "a (2).txt");
  EXPECT_EQ(asked.back(), "a (10001).txt");
}

}  // namespace
}  // namespace brevanto
