#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::ScopedEnv;
using testkit::TempDir;

// Anchored at the end, so the date has to be the last line of the info file and has no time zone
// after the seconds.
const std::regex kDeletionDate(R"(DeletionDate=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\n$)");

class Trash : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv dataHome{"XDG_DATA_HOME", tmp / "data"};
  fs::path files = tmp / "data/Trash/files";
  fs::path info = tmp / "data/Trash/info";

  std::string infoOf(const std::string& name) { return ReadFile(info / (name + ".trashinfo")); }
};

TEST_F(Trash, FilesAndFoldersGoToTheHomeTrashWithTheirOrigin) {
  const fs::path file = tmp.AddFile("home/Downloads/50% off & more.pdf", "pdf");
  tmp.AddFile("home/Downloads/project/src/main.c", "int main;");
  const fs::path folder = tmp / "home/Downloads/project";

  ASSERT_TRUE(MoveToTrash({file, folder}).has_value());

  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
  // The trashed file keeps its name unchanged. Only the Path line is percent-encoded, where "%"
  // becomes %25, a space %20 and "&" %26.
  EXPECT_EQ(ReadFile(files / "50% off & more.pdf"), "pdf");
  EXPECT_EQ(ReadFile(files / "project/src/main.c"), "int main;");

  const std::string fileInfo = infoOf("50% off & more.pdf");
  const std::string encodedDir = (tmp / "home/Downloads").string();  // no special characters
  EXPECT_EQ(
      fileInfo.rfind("[Trash Info]\nPath=" + encodedDir + "/50%25%20off%20%26%20more.pdf\n", 0), 0u)
      << fileInfo;
  EXPECT_TRUE(std::regex_search(fileInfo, kDeletionDate)) << fileInfo;
  EXPECT_EQ(infoOf("project").rfind("[Trash Info]\nPath=" + encodedDir + "/project\n", 0), 0u);

  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data/Trash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Trash, AGivenHomeFolderKeepsItsOwnTrash) {
  const fs::path demo = tmp.AddDir("demo");
  const fs::path file = tmp.AddFile("demo/Downloads/old.zip", "zip");
  ASSERT_TRUE(MoveToTrash({file}, demo).has_value());
  EXPECT_EQ(ReadFile(demo / ".local/share/Trash/files/old.zip"), "zip");
  EXPECT_EQ(ReadFile(demo / ".local/share/Trash/info/old.zip.trashinfo")
                .rfind("[Trash Info]\nPath=" + file.string() + "\n", 0),
            0u);
  EXPECT_FALSE(fs::exists(tmp / "data/Trash")) << "the user's own trash was used";
}

TEST_F(Trash, NamesNeverCollide) {
  const fs::path a = tmp.AddFile("one/report.txt", "1");
  const fs::path b = tmp.AddFile("two/report.txt", "2");
  const fs::path c = tmp.AddFile("three/report.txt", "3");
  const fs::path d = tmp.AddFile("one/notes", "4");
  // A file left in the trash without its info file still keeps its name.
  tmp.AddFile("data/Trash/files/notes", "stray");

  // The first call stores report.txt and report.2.txt. The second has to notice both and go on to
  // report.3.txt, with the number placed before the extension.
  ASSERT_TRUE(MoveToTrash({a, b}).has_value());
  ASSERT_TRUE(MoveToTrash({c, d}).has_value());

  EXPECT_EQ(ReadFile(files / "report.txt"), "1");
  EXPECT_EQ(ReadFile(files / "report.2.txt"), "2");
  EXPECT_EQ(ReadFile(files / "report.3.txt"), "3");
  EXPECT_NE(infoOf("report.3.txt").find("Path=" + c.string() + "\n"), std::string::npos);
  EXPECT_EQ(ReadFile(files / "notes"), "stray");
  EXPECT_EQ(ReadFile(files / "notes.2"), "4");
  // An info file of this name would give the stray file an origin that is not its own.
  EXPECT_FALSE(fs::exists(info / "notes.trashinfo"));
}

TEST_F(Trash, TheFirstFailureStopsAndLeavesTheRest) {
  const fs::path first = tmp.AddFile("h/first.txt", "1");
  const fs::path missing = tmp / "h/second.txt";
  const fs::path third = tmp.AddFile("h/third.txt", "3");

  // Items are handled in the order given. The first stays in the trash when the second fails, and
  // the third is not touched.
  const auto r = MoveToTrash({first, missing, third});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("recycle second.txt: No such file or directory: ", 0), 0u)
      << r.error().text;
  EXPECT_TRUE(fs::exists(files / "first.txt"));
  EXPECT_TRUE(fs::exists(third));
  EXPECT_FALSE(fs::exists(files / "third.txt"));
  EXPECT_FALSE(fs::exists(info / "second.txt.trashinfo"));
}

TEST_F(Trash, AnotherVolumeUsesItsOwnTrashFolderAndRefusesAForeignOne) {
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.Path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  struct stat parent {};
  // If the root folder were on the same volume, the top of that volume would not be /dev/shm and
  // the path below would be wrong.
  if (::stat("/", &parent) == 0 && parent.st_dev == shm.st_dev) GTEST_SKIP();
  const fs::path volumeTrash = "/dev/shm/.Trash-" + std::to_string(::getuid());
  // The test deletes this folder at the end, so it must not run where one already exists.
  // symlink_status does not follow links, so a dangling link counts as existing too.
  if (fs::exists(fs::symlink_status(volumeTrash))) GTEST_SKIP() << volumeTrash << " exists";

  std::string tmpl = "/dev/shm/brevanto-trash-XXXXXX";
  // mkdtemp writes the final name over the X characters, so tmpl holds the real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path item = dir / "clip.mp4";
  testkit::TempDir elsewhere;
  { std::ofstream(item) << "video"; }

  // A link planted where the trash folder belongs would send the item elsewhere.
  fs::create_symlink(elsewhere.Path(), volumeTrash);
  const auto refused = MoveToTrash({item});
  // Removes the link and not its target, and does so before the first assertion, which could
  // otherwise leave it behind in /dev/shm.
  fs::remove(volumeTrash);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text.rfind("recycle clip.mp4: ", 0), 0u) << refused.error().text;
  EXPECT_TRUE(fs::exists(item));
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));

  const auto moved = MoveToTrash({item});
  const fs::path name = dir.filename() / "clip.mp4";
  // Everything the assertions need is gathered first and the folders are deleted next, because a
  // failing ASSERT leaves the test at once and would skip the cleanup.
  const std::string infoText = ReadFile(volumeTrash / "info/clip.mp4.trashinfo");
  const bool inTrash = fs::exists(volumeTrash / "files/clip.mp4");
  struct stat st {};
  const int statRC = ::stat(volumeTrash.c_str(), &st);
  std::error_code ec;
  fs::remove_all(volumeTrash, ec);
  fs::remove_all(dir, ec);

  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_TRUE(inTrash);
  EXPECT_EQ(statRC, 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Paths in a volume's trash are relative to the top of the volume.
  EXPECT_EQ(infoText.rfind("[Trash Info]\nPath=" + name.string() + "\n", 0), 0u) << infoText;
  EXPECT_FALSE(fs::exists(files / "clip.mp4"));
}

}  // namespace
}  // namespace brevanto::platform
