// Text preview tests that need Linux: a link (Wine makes none) and a named pipe in a file's place.
#include <gtest/gtest.h>

#include <filesystem>

#include "previews/text_preview.h"
#include "support/pipe_trap.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using testkit::TempDir;

TEST(TextPreview, LinksAndPipesInAFilesPlaceAreNotRead) {
  TempDir dir;
  const auto secret = dir.AddFile("secret.txt", "secret");
  std::filesystem::create_symlink(secret, dir / "link.txt");
  ASSERT_TRUE(testkit::MakePipe(dir / "pipe.txt"));
  for (const char* name : {"link.txt", "pipe.txt"}) {
    SCOPED_TRACE(name);
    Result<std::string> got;
    EXPECT_TRUE(testkit::ReturnsWithin([&] { got = TextPreview(dir / name); }, dir / "pipe.txt"));
    EXPECT_FALSE(got);
  }
}

}  // namespace
}  // namespace brevanto
