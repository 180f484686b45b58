// The REST client's HTTPS on Windows: libcurl with Schannel, which trusts what the user's and the
// computer's trusted roots hold. (On Linux libcurl reads the CA bundle it was built with, which a
// test cannot add an authority to.) Under Wine this shows the TLS and the host name only: Wine's
// Schannel accepts any certificate, so the refusal of an unknown authority is left to Windows.
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace brevanto {
namespace {

TEST(CloudClientSchannel, ReachesAServiceCertifiedByAnAuthorityTheSystemTrusts) {
  const testkit::TrustedTestCA ca;
  if (!ca.Here()) return;
  testkit::TempDir tmp;
  testkit::FakeCloudService service;
  ASSERT_TRUE(service.Ok());
  testkit::TLSFront front(ca, service.Port());
  auto cfg = *LoadConfig(tmp.AddDir("data"), tmp.AddDir("home"));
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = front.URL(); });
  CloudClient client(cfg, "1.0.0");
  auto latest = client.LatestVersion({});
  ASSERT_TRUE(latest) << latest.error().text;
  EXPECT_EQ(*latest, "1.2.0");
  EXPECT_EQ(service.Requests("/api/v1/version").size(), 1u);
}

}  // namespace
}  // namespace brevanto
