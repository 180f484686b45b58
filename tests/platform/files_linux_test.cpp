// What the files facility promises about links and folders renamed while held, shown where links
// can be made and a held folder can be renamed (Windows refuses the rename while the folder is
// held, and Wine makes no links).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::TempDir;

TEST(PlatformFilesLinuxTest, AHeldFolderIsTheOneReachedWhateverHappensToItsPath) {
  TempDir dir;
  dir.AddDir("held");
  const auto elsewhere = dir.AddDir("elsewhere");
  auto held = DirHandle::Open(dir / "held");
  ASSERT_TRUE(held) << held.error().text;
  // The folder moves away and a link to another folder takes its name.
  fs::rename(dir / "held", dir / "moved");
  fs::create_symlink(elsewhere, dir / "held");

  EXPECT_EQ(held->RenameInto(dir.AddFile("a.txt", "a"), "a.txt"), Placed::Done);
  EXPECT_EQ(ReadFile(dir / "moved" / "a.txt"), "a");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(*held->RealPath(), *RealPath(dir / "moved"));

  auto child = held->OpenChild("new", Access::Shared);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(fs::is_directory(dir / "moved" / "new"));

  EXPECT_FALSE(DirHandle::Open(dir / "held", DirHandle::Links::Refuse));
  auto followed = DirHandle::Open(dir / "held");
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed->RealPath(), *RealPath(elsewhere));
}

TEST(PlatformFilesLinuxTest, TheCheckedOpenRefusesALinkAndThePlainOneFollowsIt) {
  TempDir tmp;
  const fs::path real = tmp.AddFile("real.txt", "0123456789");
  fs::create_symlink(real, tmp / "link.txt");

  auto checked = ReadOnlyFile::Open(tmp / "link.txt");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, Errc::NotFound);
  auto plain = ReadOnlyFile::Open(tmp / "link.txt", ReadOnlyFile::Opening::Plain);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->Info().size, 10u);
}

}  // namespace
}  // namespace brevanto::platform
