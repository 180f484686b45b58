// Credentials sealed with the key in a data folder's secret.key, as on Linux (Windows seals them
// for the user's account, wherever the data folder is).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

TEST(Credentials, ValuesSealedWithAnotherDataFoldersKeyFail) {
  testkit::TempDir tmp;
  testkit::TempDir other;
  auto sealed = ProtectSecret(tmp.Path(), "s3cret-token");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(UnprotectSecret(other.Path(), *sealed));  // no key there
  ASSERT_TRUE(ProtectSecret(other.Path(), "x"));         // a different key there now
  EXPECT_FALSE(UnprotectSecret(other.Path(), *sealed));
}

}  // namespace
}  // namespace brevanto::platform
