// What the previews do with files a POSIX system can put in a picture's place (links, named
// pipes), and the modes of the cache's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "previews/image_support.h"
#include "previews/render.h"
#include "previews/text_preview.h"
#include "previews/thumbnails.h"
#include "support/pipe_trap.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::Encode;
using testkit::Solid;
using testkit::TempDir;

int fileMode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(PreviewsOnPOSIX, LinksAndPipesInAnImagesPlaceAreNotRendered) {
  TempDir home;
  const auto real = home.AddFile("real.png", Encode(Solid(40, 30, {255, 0, 0}), ".png"));
  fs::create_symlink(real, home / "link.png");
  ASSERT_TRUE(testkit::MakePipe(home / "pipe.png"));
  for (const char* name : {"link.png", "pipe.png"}) {
    SCOPED_TRACE(name);
    Result<void> got;
    EXPECT_TRUE(testkit::ReturnsWithin(
        [&] { got = renderGo(home / name, "png", home / (std::string(name) + ".jpg")); },
        home / "pipe.png"));
    EXPECT_FALSE(got);
    EXPECT_FALSE(fs::exists(home / (std::string(name) + ".jpg")));
  }
}

TEST(PreviewsOnPOSIX, LinksAndPipesInATextFilesPlaceAreNotRead) {
  TempDir dir;
  const auto secret = dir.AddFile("secret.txt", "secret");
  fs::create_symlink(secret, dir / "link.txt");
  ASSERT_TRUE(testkit::MakePipe(dir / "pipe.txt"));
  for (const char* name : {"link.txt", "pipe.txt"}) {
    SCOPED_TRACE(name);
    Result<std::string> got;
    EXPECT_TRUE(testkit::ReturnsWithin([&] { got = TextPreview(dir / name); }, dir / "pipe.txt"));
    EXPECT_FALSE(got);
  }
}

TEST(PreviewsOnPOSIX, TheCacheFolderAndItsThumbnailsAreTheOwnersAlone) {
  TempDir home;
  TempDir data;
  Thumbs thumbs(data / "previews");
  Item it;
  it.id = 1;
  it.path = home.AddFile("cat.png", Encode(Solid(80, 60, {0, 0, 255}), ".png")).string();
  it.kind = Kind::Photo;
  it.ext = "png";
  it.size = 1;
  it.mtime = 1700000000;
  auto got = thumbs.Get(it);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(fileMode(*got), 0600);
  EXPECT_EQ(fileMode(data / "previews"), 0700);
}

}  // namespace
}  // namespace brevanto
