#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>

#include "platform/folder.h"
#include "platform/path_utf8.h"
#include "support/other_volume.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;
using testkit::InZone;
using testkit::OtherVolumeDir;
using testkit::ReadFile;
using testkit::TempDir;

// The outcome as text, so a failure shows the error instead of an unprintable value.
std::string outcome(const Result<Placed>& r) {
  if (!r) return "error: " + r.error().text;
  switch (*r) {
    case Placed::Done:
      return "done";
    case Placed::TargetExists:
      return "target exists";
    case Placed::CrossVolume:
      return "cross volume";
  }
  return "?";
}

TEST(PlatformFilesTest, RenameNeverReplacesAFileOrAnEmptyFolder) {
  TempDir dir;
  const auto from = dir.AddFile("from.txt", "mine");
  const auto taken = dir.AddFile("taken.txt", "theirs");
  const auto emptyDir = dir.AddDir("empty");
  const auto fromDir = dir.AddDir("fromdir");

  // A refusal must leave both files with their own content, which the next two lines check.
  EXPECT_EQ(outcome(RenameNoReplace(from, taken)), "target exists");
  EXPECT_EQ(ReadFile(taken), "theirs");
  EXPECT_EQ(ReadFile(from), "mine");
  // A plain rename would replace an empty folder with another folder.
  EXPECT_EQ(outcome(RenameNoReplace(fromDir, emptyDir)), "target exists");
  EXPECT_TRUE(fs::is_directory(fromDir));

  EXPECT_EQ(outcome(RenameNoReplace(from, dir / "free.txt")), "done");
  EXPECT_EQ(ReadFile(dir / "free.txt"), "mine");
  auto gone = RenameNoReplace(dir / "missing", dir / "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, Errc::NotFound);
}

TEST(PlatformFilesTest, AHeldFolderTakesEntriesByNameAndMakesItsChildren) {
  TempDir dir;
  dir.AddDir("held");
  auto held = DirHandle::Open(dir / "held");
  ASSERT_TRUE(held) << held.error().text;

  EXPECT_EQ(outcome(held->RenameInto(dir.AddFile("a.txt", "a"), "a.txt")), "done");
  EXPECT_EQ(ReadFile(dir / "held" / "a.txt"), "a");
  EXPECT_EQ(outcome(held->RenameInto(dir.AddFile("b.txt", "b"), "a.txt")), "target exists");
  EXPECT_EQ(ReadFile(dir / "held" / "a.txt"), "a");
  EXPECT_EQ(held->StatAt("a.txt")->size, 1u);
  EXPECT_EQ(held->StatAt("missing").error().code, Errc::NotFound);
  EXPECT_EQ(*held->RealPath(), *RealPath(dir / "held"));
  EXPECT_TRUE(held->Sync());

  auto child = held->OpenChild("new", Access::Shared);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(fs::is_directory(dir / "held" / "new"));
  EXPECT_EQ(*child->RealPath(), *RealPath(dir / "held" / "new"));
  EXPECT_TRUE(held->OpenChild("new", Access::Shared));  // already there

  EXPECT_FALSE(DirHandle::Open(dir / "b.txt"));
  EXPECT_FALSE(DirHandle::Open(dir / "b.txt", DirHandle::Links::Refuse));
  EXPECT_EQ(DirHandle::Open(dir / "missing").error().code, Errc::NotFound);
}

TEST(PlatformFilesTest, AFolderListsItsEntriesAndExaminesThemAsAPathStatDoes) {
  TempDir dir;
  const std::string name = "f\u00fc\u540d.txt";
  const fs::path file = dir.AddFile(PathFromUTF8(name), "12345");
  dir.AddDir("sub");
  // Before the epoch, whole seconds round down.
  ASSERT_TRUE(SetTimes(file, -1'500'000'000));

  Folder folder(dir.Path(), /*followLink=*/false);
  ASSERT_TRUE(folder.Ok());
  std::vector<DirEntry> entries;
  ASSERT_TRUE(folder.ReadEntries(entries));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(entries[0].type, FileType::Regular);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_EQ(entries[1].type, FileType::Directory);

  auto listed = folder.Stat(entries[0].name);
  auto examined = LStat(file);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_TRUE(examined) << examined.error().text;
  for (const FileInfo* info : {&*listed, &*examined}) {
    EXPECT_EQ(info->type, FileType::Regular);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(info->MtimeSeconds(), -2);
    EXPECT_FALSE(info->cloud);
  }
  EXPECT_EQ(folder.Stat("sub")->type, FileType::Directory);
  EXPECT_EQ(folder.Stat("missing").error().code, Errc::NotFound);
  EXPECT_EQ(LStat(dir / "missing").error().code, Errc::NotFound);

  Folder sub = folder.Child("sub");
  ASSERT_TRUE(sub.Ok());
  entries.clear();
  EXPECT_TRUE(sub.ReadEntries(entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(folder.Child(name).Ok());  // not a folder
}

TEST(PlatformFilesTest, RenameReportsAnotherVolume) {
  TempDir dir;
  OtherVolumeDir other;
  // Skips rather than fails on a machine where /dev/shm is not a usable second volume.
  if (!other.UsableAgainst(dir.Path())) GTEST_SKIP() << "no second volume in /dev/shm";
  const auto from = dir.AddFile("a.txt", "a");
  EXPECT_EQ(outcome(RenameNoReplace(from, other / "a.txt")), "cross volume");
  // The source stays in place, so the caller can still copy it across.
  EXPECT_EQ(ReadFile(from), "a");
}

TEST(PlatformFilesTest, ExclusiveCopyLeavesATakenTargetAloneAndReplaceOverwritesIt) {
  TempDir dir;
  const std::string big(3 << 20, 'x');  // more than one chunk of the plain copy loop
  const auto from = dir.AddFile("from.bin", big);
  const auto taken = dir.AddFile("taken.bin", "theirs");

  EXPECT_EQ(outcome(CopyNew(from, taken, CopyMode::Exclusive)), "target exists");
  EXPECT_EQ(ReadFile(taken), "theirs");
  EXPECT_EQ(outcome(CopyNew(from, taken, CopyMode::Replace)), "done");
  EXPECT_EQ(ReadFile(taken), big);
  EXPECT_EQ(outcome(CopyNew(from, dir / "new.bin", CopyMode::Exclusive)), "done");
  EXPECT_EQ(ReadFile(dir / "new.bin"), big);
  EXPECT_EQ(fs::last_write_time(dir / "new.bin"), fs::last_write_time(from));
}

TEST(PlatformFilesTest, AReadOnlyFileReadsInOrderAndAtOffsets) {
  TempDir tmp;
  const fs::path real = tmp.AddFile("real.txt", "0123456789");
  EXPECT_EQ(ReadOnlyFile::Open(tmp.Path()).error().code, Errc::NotFound);  // a folder
  EXPECT_EQ(ReadOnlyFile::Open(tmp / "missing").error().code, Errc::NotFound);

  for (const auto opening : {ReadOnlyFile::Opening::Checked, ReadOnlyFile::Opening::Plain}) {
    tmp.AddFile("real.txt", "0123456789");
    auto file = ReadOnlyFile::Open(real, opening);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->Info().size, 10u);
    char buf[4];
    ASSERT_EQ(file->Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "012");
    ASSERT_EQ(file->ReadAt(buf, 4, 8), 2u);  // the end comes first
    EXPECT_EQ(std::string(buf, 2), "89");
    ASSERT_EQ(file->Read(buf, 3), 3u);  // ReadAt left the position where it was
    EXPECT_EQ(std::string(buf, 3), "345");
    tmp.AddFile("real.txt", "0123456789abc");
    EXPECT_EQ(file->Size(), 13u);  // the size now, not the one at the open
  }
}

TEST(PlatformFilesTest, LocalTimeGivesTheZonesDateTimeOfDayAndOffset) {
  // 2024-03-31 01:30 UTC: Berlin has just moved its clocks on (03:30, +2 h), New York is still on
  // the day before.
  const int64_t t = 1711848600;
  struct Case {
    const char* zone;
    LocalMoment want;
  };
  for (const Case& c : {Case{"UTC", {2024, 3, 31, 3600 + 30 * 60, 0}},
                        Case{"Europe/Berlin", {2024, 3, 31, 3 * 3600 + 30 * 60, 2 * 3600}},
                        Case{"America/New_York", {2024, 3, 30, 21 * 3600 + 30 * 60, -4 * 3600}}}) {
    InZone(c.zone, [&] {
      const LocalMoment got = LocalTime(t);
      EXPECT_EQ(got.year, c.want.year) << c.zone;
      EXPECT_EQ(got.month, c.want.month) << c.zone;
      EXPECT_EQ(got.day, c.want.day) << c.zone;
      EXPECT_EQ(got.secondsOfDay, c.want.secondsOfDay) << c.zone;
      EXPECT_EQ(got.utcOffset, c.want.utcOffset) << c.zone;
      EXPECT_EQ(got.utcOffset, LocalUTCOffset(t)) << c.zone;
    });
  }
}

}  // namespace
}  // namespace brevanto::platform
