#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace brevanto::platform {
namespace {

TEST(Credentials, ProtectedTextRoundTripsAndHidesThePlainText) {
  testkit::TempDir tmp;
  auto sealed = ProtectSecret(tmp.Path(), "s3cret-token");
  ASSERT_TRUE(sealed) << sealed.error().text;
  EXPECT_TRUE(IsProtected(*sealed));
  EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
  auto again = ProtectSecret(tmp.Path(), "s3cret-token");
  EXPECT_NE(*sealed, *again);  // a fresh nonce every time
  auto plain = UnprotectSecret(tmp.Path(), *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "s3cret-token");

  testkit::ExpectMode(tmp.Path() / "secret.key", 0600);
}

TEST(Credentials, PlainValuesPassThrough) {
  testkit::TempDir tmp;
  auto plain = UnprotectSecret(tmp.Path(), "not-protected");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "not-protected");
}

TEST(Credentials, TamperedValuesFail) {
  testkit::TempDir tmp;
  auto sealed = ProtectSecret(tmp.Path(), "s3cret-token");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(UnprotectSecret(tmp.Path(), tampered));
  EXPECT_FALSE(UnprotectSecret(tmp.Path(), "enc1:!!"));
}

TEST(Credentials, DamagedKeyFileIsReplacedAtTheNextProtection) {
  testkit::TempDir tmp;
  // A key of the wrong length cannot be used; sealing must write a new one instead of failing.
  tmp.AddFile("secret.key", "short");
  auto sealed = ProtectSecret(tmp.Path(), "v");
  ASSERT_TRUE(sealed) << sealed.error().text;
  EXPECT_EQ(*UnprotectSecret(tmp.Path(), *sealed), "v");
}

}  // namespace
}  // namespace brevanto::platform
