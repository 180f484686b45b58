// Mover tests that need Linux: links (Wine makes none), named pipes, an entry made immutable, a
// folder owned by another account, and a mover killed mid-copy in a forked child.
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
#include <vector>

#include "files/mover_fixture.h"
#include "files/mover_testing.h"
#include "files/transfer.h"
#include "support/file_mode.h"
#include "support/other_volume.h"
#include "support/special_files.h"
#include "support/undeletable.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::logLines;
using testkit::MoverTest;
using testkit::OtherVolumeDir;
using testkit::present;
using testkit::ReadFile;
using testkit::Undeletable;

// The entries of a folder, with their sizes.
std::map<std::string, uintmax_t> listing(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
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

// Below a file every probe fails with "not a folder" (Windows reports such a name as missing),
// which counts as taken.
TEST(UniquePathTest, GivesUpWhenNoNameCanBeExamined) {
  testkit::TempDir dir;
  const auto file = dir.AddFile("plain.txt", "x");
  auto r = uniquePath(file / "a.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("10000"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace brevanto
