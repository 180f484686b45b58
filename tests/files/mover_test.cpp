#include "files/mover.h"
#include "files/mover_testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/transfer.h"
#include "support/file_mode.h"
#include "support/other_volume.h"
#include "support/temp_dir.h"
#include "support/undeletable.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::OtherVolumeDir;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::Undeletable;

std::vector<std::string> logLines(const fs::path& bin) {
  std::vector<std::string> lines;
  std::string text = ReadFile(bin / "_moved.csv");
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class MoverTest : public ::testing::Test {
 protected:
  MoverTest()
      : home_(dir_.AddDir("home")),
        mover_(home_, home_ / "Brevanto Bin", [] { return FromUnixSeconds(1714551630); }) {}

  fs::path bin() const { return home_ / "Brevanto Bin"; }

  TempDir dir_;
  fs::path home_;
  Mover mover_;
};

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
  const auto a = dir_.AddFile("home/Downloads/a,b.txt", "a");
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
                          (home_ / "Documents/Receipts/a,b.txt").string() + "\"");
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

TEST_F(MoverTest, AFolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
  // Between the check of the destination and the move, a folder on the way gives its place to a
  // link into a hidden folder, which filing refuses. The file lands in the folder that was
  // checked, wherever that is now, or the move fails; it never lands behind the link.
  struct Case {
    const char* name;
    const char* swapped;  // relative to the home folder
    bool removed;         // the folder is removed rather than renamed away
    const char* landsIn;  // where the file is afterwards, relative to the home folder; "" when
                          // the move fails
  };
  const Case cases[] = {
      {"the destination renamed away", "Documents/Receipts", false, "Documents/Receipts (old)"},
      {"the destination removed", "Documents/Receipts", true, ""},
      {"a folder on the way renamed away", "Documents", false, "Documents (old)/Receipts"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "Documents");
    fs::remove_all(home_ / "Documents (old)");
    fs::remove_all(home_ / ".hidden");
    fs::create_directories(home_ / "Documents" / "Receipts");
    fs::create_directories(home_ / ".hidden" / "Receipts");
    const std::string name = "r" + std::to_string(++n) + ".pdf";
    const auto from = dir_.AddFile(fs::path("home/Downloads") / name, "receipt");
    const fs::path swapped = home_ / c.swapped;
    const fs::path hidden = home_ / ".hidden" / swapped.lexically_relative(home_ / "Documents");
    bool raced = false;
    MoverTesting::SetBeforeMove(mover_, [&](const fs::path&) {
      if (std::exchange(raced, true)) return;
      if (c.removed) {
        fs::remove(swapped);
      } else {
        fs::rename(swapped, swapped.string() + " (old)");
      }
      fs::create_symlink(hidden, swapped);
    });
    auto r = mover_.File(from, "Documents/Receipts");
    EXPECT_TRUE(raced);
    size_t behindLink = 0;
    for (const auto& e : fs::recursive_directory_iterator(home_ / ".hidden")) {
      if (e.is_regular_file()) ++behindLink;
    }
    EXPECT_EQ(behindLink, 0u) << "the move followed the link";
    if (*c.landsIn != '\0') {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(ReadFile(home_ / c.landsIn / name), "receipt");
      EXPECT_FALSE(present(from));
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(ReadFile(from), "receipt");
    }
  }
  MoverTesting::SetBeforeMove(mover_, nullptr);
}

TEST_F(MoverTest, FilingFollowsALinkThatWasThereWhenTheDestinationWasChecked) {
  // A Documents folder kept on another disk and linked into the home folder.
  const auto disk = dir_.AddDir("disk/Documents");
  fs::create_directory_symlink(disk, home_ / "Documents");
  const auto from = dir_.AddFile("home/Downloads/tax.pdf", "tax");
  auto r = mover_.File(from, "Documents/Taxes/2024");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, home_ / "Documents/Taxes/2024/tax.pdf");
  EXPECT_EQ(ReadFile(disk / "Taxes/2024/tax.pdf"), "tax");
}

TEST_F(MoverTest, MovesAcrossVolumesKeepTimesAndLinks) {
  OtherVolumeDir other;
  if (!other.UsableAgainst(dir_.Path())) GTEST_SKIP() << "no second volume in /dev/shm";
  const auto when = fs::file_time_type(std::chrono::seconds(1'600'000'000));
  fs::create_directories(other / "Stick" / "Trip" / "Day 1");
  std::ofstream(other / "Stick" / "notes.txt") << "notes";
  std::ofstream(other / "Stick" / "Trip" / "Day 1" / "img.jpg") << "jpeg";
  fs::create_symlink("Day 1/img.jpg", other / "Stick" / "Trip" / "cover.jpg");
  fs::create_symlink("/nowhere/at/all", other / "Stick" / "Trip" / "dangling");
  chmod((other / "Stick" / "notes.txt").c_str(), 0640);
  for (const auto* p : {"Stick/notes.txt", "Stick/Trip/Day 1/img.jpg", "Stick/Trip/Day 1"}) {
    fs::last_write_time(other / p, when);
  }

  auto file = mover_.File(other / "Stick" / "notes.txt", "Documents");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->path, home_ / "Documents" / "notes.txt");
  EXPECT_EQ(ReadFile(file->path), "notes");
  EXPECT_EQ(fs::last_write_time(file->path), when);
  testkit::ExpectMode(file->path, 0640);
  EXPECT_FALSE(present(other / "Stick" / "notes.txt"));

  auto folder = mover_.ToBin(other / "Stick" / "Trip");
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(ReadFile(folder->path / "Day 1" / "img.jpg"), "jpeg");
  EXPECT_EQ(fs::last_write_time(folder->path / "Day 1" / "img.jpg"), when);
  EXPECT_EQ(fs::last_write_time(folder->path / "Day 1"), when);
  EXPECT_TRUE(fs::is_symlink(folder->path / "cover.jpg"));
  EXPECT_EQ(fs::read_symlink(folder->path / "cover.jpg"), "Day 1/img.jpg");
  EXPECT_EQ(fs::read_symlink(folder->path / "dangling"), "/nowhere/at/all");
  EXPECT_FALSE(present(other / "Stick" / "Trip"));

  ASSERT_TRUE(mover_.Restore(folder->path, other / "Stick" / "Trip"));
  EXPECT_EQ(ReadFile(other / "Stick" / "Trip" / "cover.jpg"), "jpeg");
  EXPECT_EQ(logLines(bin()).size(), 4u);
}

TEST_F(MoverTest, AFailedCopyAcrossVolumesLeavesTheSourceAndNoPartialCopy) {
  OtherVolumeDir other;
  if (!other.UsableAgainst(dir_.Path())) GTEST_SKIP() << "no second volume in /dev/shm";
  fs::create_directories(other / "Stick" / "Mixed" / "b");
  std::ofstream(other / "Stick" / "Mixed" / "a.txt") << "a";
  std::ofstream(other / "Stick" / "Mixed" / "c.txt") << "c";
  // A pipe cannot be copied; it comes after "a.txt" and "b" in the walk, so the copy has
  // already made part of the tree when it fails.
  ASSERT_EQ(mkfifo((other / "Stick" / "Mixed" / "b" / "pipe").c_str(), 0600), 0);

  auto r = mover_.ToBin(other / "Stick" / "Mixed");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("pipe"), std::string::npos) << r.error().text;
  EXPECT_EQ(ReadFile(other / "Stick" / "Mixed" / "a.txt"), "a");
  EXPECT_EQ(ReadFile(other / "Stick" / "Mixed" / "c.txt"), "c");
  EXPECT_TRUE(present(other / "Stick" / "Mixed" / "b" / "pipe"));
  EXPECT_FALSE(present(bin() / "Mixed"));
  EXPECT_FALSE(present(bin() / "_moved.csv"));
}

// The entries of a folder, with their sizes.
std::map<std::string, uintmax_t> listing(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

TEST_F(MoverTest, AMoveAcrossVolumesKilledMidCopyLeavesTheSourceWholeAndNoNameTaken) {
  OtherVolumeDir other;
  if (!other.UsableAgainst(dir_.Path())) GTEST_SKIP() << "no second volume in /dev/shm";
  // Large enough that the copy is still running when it is caught in the act.
  const std::string big(size_t{256} << 20, 'b');
  const fs::path from = other / "big.bin";
  std::ofstream(from, std::ios::binary) << big;
  fs::create_directories(bin());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Mover mover(home_, bin());
    (void)mover.ToBin(from);
    _exit(0);
  }
  // Kill it once part of the copy is written, the way a crash or a power cut would.
  bool caught = false;
  for (int i = 0; i < 20000 && !caught; ++i) {
    for (const auto& [name, size] : listing(bin())) {
      if (name != "_moved.csv" && size > 0 && size < big.size()) caught = true;
    }
    if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(caught) << "the copy was not seen in progress";

  EXPECT_EQ(fs::file_size(from), big.size());
  EXPECT_FALSE(present(bin() / "big.bin")) << "a partial copy under the real name";
  Mover restarted(home_, bin());
  EXPECT_TRUE(listing(bin()).empty()) << "leftovers: " << listing(bin()).size();
  auto moved = restarted.ToBin(from);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->path, bin() / "big.bin");
  EXPECT_EQ(fs::file_size(moved->path), big.size());
}

TEST_F(MoverTest, ARecordLeftByAnEarlierVersionIsStillFinishedAndLogged) {
  // A move across volumes of a version whose records held four paths and the copy's identity,
  // cut off after the copy landed and the source was removed, before its log record.
  const fs::path source = home_ / "Downloads" / "a.txt";
  const fs::path target = dir_.AddFile("home/Brevanto Bin/a.txt", "a");
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  const std::string text = source.string() + '\0' + (bin() / ".brevanto-part-x").string() + '\0' +
                           target.string() + '\0' +
                           (source.parent_path() / ".brevanto-gone-x").string() + '\0' +
                           std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + '\0';
  std::ofstream(bin() / ".moving-x", std::ios::binary) << text;

  Mover restarted(home_, bin());
  EXPECT_FALSE(present(bin() / ".moving-x"));
  EXPECT_EQ(ReadFile(target), "a");
  const auto lines = logLines(bin());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(",bin," + source.string() + "," + target.string()), std::string::npos)
      << lines[1];
}

TEST_F(MoverTest, ASourceThatCannotBeRemovedAfterACopyLeavesTheEntryInOnePlace) {
  OtherVolumeDir other;
  if (!other.UsableAgainst(dir_.Path())) GTEST_SKIP() << "no second volume in /dev/shm";
  // Nothing of the file can be removed, so the copy in the Bin goes again and the move fails.
  fs::create_directories(other / "Locked");
  std::ofstream(other / "Locked" / "a.txt") << "a";
  // Part of the folder goes: the whole copy in the Bin is the entry now, what could not be
  // removed stays behind.
  fs::create_directories(other / "Trip" / "Stuck");
  std::ofstream(other / "Trip" / "free.txt") << "free";
  std::ofstream(other / "Trip" / "Stuck" / "s.txt") << "s";
  Undeletable locked(other / "Locked");
  Undeletable stuck(other / "Trip" / "Stuck");
  if (!locked.ok() || !stuck.ok()) GTEST_SKIP() << "cannot make a folder undeletable here";

  auto file = mover_.ToBin(other / "Locked" / "a.txt");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text.find("a.txt"), std::string::npos) << file.error().text;
  EXPECT_EQ(ReadFile(other / "Locked" / "a.txt"), "a");
  EXPECT_FALSE(present(bin() / "a.txt"));

  auto folder = mover_.ToBin(other / "Trip");
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(folder->path, bin() / "Trip");
  EXPECT_EQ(ReadFile(folder->path / "free.txt"), "free");
  EXPECT_EQ(ReadFile(folder->path / "Stuck" / "s.txt"), "s");
  EXPECT_FALSE(present(other / "Trip" / "free.txt"));
  EXPECT_EQ(ReadFile(other / "Trip" / "Stuck" / "s.txt"), "s");
  for (const auto& [name, size] : listing(other.Path())) {
    EXPECT_NE(name.front(), '.') << name;
  }
}

TEST_F(MoverTest, TheBinIsPrivateAndNeverFollowedThroughALink) {
  const auto a = dir_.AddFile("home/Downloads/a.txt", "a");
  ASSERT_TRUE(mover_.ToBin(a));
  testkit::ExpectMode(bin(), 0700);

  // A link in place of the move log does not carry the records elsewhere.
  const auto elsewhere = dir_.AddFile("elsewhere.txt", "untouched");
  fs::remove(bin() / "_moved.csv");
  fs::create_symlink(elsewhere, bin() / "_moved.csv");
  const auto b = dir_.AddFile("home/Downloads/b.txt", "b");
  ASSERT_TRUE(mover_.ToBin(b));
  EXPECT_EQ(ReadFile(elsewhere), "untouched");

  // A Bin that is a link to another folder, or that belongs to someone else, is refused.
  const auto target = dir_.AddDir("target");
  fs::rename(bin(), dir_ / "old bin");
  fs::create_directory_symlink(target, bin());
  const auto c = dir_.AddFile("home/Downloads/c.txt", "c");
  EXPECT_FALSE(mover_.ToBin(c));
  EXPECT_EQ(ReadFile(c), "c");
  EXPECT_TRUE(fs::is_empty(target));

  if (geteuid() == 0) {
    fs::remove(bin());
    fs::create_directory(bin());
    ASSERT_EQ(chown(bin().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(mover_.ToBin(c));
    EXPECT_EQ(ReadFile(c), "c");
  }
}

TEST(UniquePathTest, GivesUpWhenNoNameCanBeExamined) {
  TempDir dir;
  const auto file = dir.AddFile("plain.txt", "x");
  // Below a file every probe fails with "not a folder", which counts as taken.
  auto r = UniquePath(file / "a.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("10000"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace brevanto
