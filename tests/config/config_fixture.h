// A data folder and a home in a temporary folder, with the configuration loaded from them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {

class ConfigTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path home = tmp.AddDir("home");
  std::filesystem::path data = tmp.AddDir("data");
  ScopedEnv noCloud{"BREVANTO_CLOUD", nullptr};

  std::shared_ptr<Config> load() {
    auto cfg = LoadConfig(data, home);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text);
    return cfg ? *cfg : nullptr;
  }
  nlohmann::json onDisk() { return nlohmann::json::parse(ReadFile(data / "config.json")); }
};

}  // namespace brevanto::testkit
