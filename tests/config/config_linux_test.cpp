// Configuration tests that need Linux: the order of flushes and renames seen through the C
// library, and a data folder made unwritable by its mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/config_fixture.h"
#include "support/sync_trace.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::ConfigTest;

// A power cut must leave the old file or the new one whole, never an empty or partial one: each
// file's bytes reach the disk before it takes the real name, and the new name reaches the disk
// before anything relies on it (the key before the values it protects are saved).
TEST_F(ConfigTest, ConfigAndKeyReachTheDiskBeforeTheirNamesDo) {
  const std::string dir = fs::canonical(data).string();
  testkit::SyncTrace::Get().Start();
  auto cfg = load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.deviceToken = "token"; }));
  const auto events = testkit::SyncTrace::Get().Stop();

  // Each wanted event in order, others may come between.
  auto findFrom = [&](size_t from, const std::string& prefix, const std::string& suffix = "") {
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].starts_with(prefix) && events[i].ends_with(suffix)) return i;
    }
    return events.size();
  };
  std::string all;
  for (const auto& e : events) all += e + "\n";
  SCOPED_TRACE(all);
  const size_t keyBytes = findFrom(0, "sync " + dir + "/secret.key");
  const size_t keyName = findFrom(keyBytes, "", " " + dir + "/secret.key");
  const size_t keyDir = findFrom(keyName, "sync " + dir, dir);
  EXPECT_LT(keyDir, events.size()) << "the key is not flushed, with its name, before use";
  size_t at = keyDir;
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save);
    const size_t bytes = findFrom(at, "sync " + dir + "/config.json.tmp");
    const size_t name =
        findFrom(bytes, "rename " + dir + "/config.json.tmp " + dir + "/config.json");
    const size_t folder = findFrom(name, "sync " + dir, dir);
    EXPECT_LT(folder, events.size()) << "config.json is not flushed before and after its rename";
    at = folder;
  }
}

TEST_F(ConfigTest, UnwritableDataFolderFailsTheLoad) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(LoadConfig(data, home));
}
}  // namespace
}  // namespace brevanto
