// Store tests that need Linux: a folder name with "?", which Windows refuses in names and SQLite
// reads as the start of a query in a file URI.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

TEST(OpenStore, PathsWithURICharactersNameTheRightFile) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.AddDir("odd #1 ?x %20");
  auto store = OpenStore(dir / "state.db");
  ASSERT_TRUE(store) << store.error().text;
  ASSERT_TRUE((*store)->SetMeta("k", "v"));
  EXPECT_TRUE(fs::exists(dir / "state.db"));
}

}  // namespace
}  // namespace brevanto
