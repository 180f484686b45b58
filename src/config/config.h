// The configuration record and config.json in the data folder.
//
// One Config exists per process. Readers take a Snapshot (a copy they own); writers call Update,
// which changes the record under its lock and then saves the file. The lock is held only while
// fields are copied or changed, and while the file is written, never across a call into another
// subsystem. All methods are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace brevanto {

struct Settings {
  std::vector<std::string> roots;  // absolute paths of the scanned folders
  std::string dailyTime;           // "19:00"
  bool dailyNudge = false;
  bool autostart = false;
  bool aiSnippets = false;
  int64_t largeMB = 0;  // lower bound of the "large" deck, in MiB
  bool includeCode = false;
  bool desktopAlert = false;

  // The lower bound of the "large" deck in bytes.
  int64_t LargeBytes() const { return largeMB * 1048576; }
};

// "H:M" with hour 0–23 and minute 0–59, each an optionally signed decimal number.
bool parseHHMM(std::string_view text, int& hour, int& minute);

// The settings as config.json and the dashboard write them, keys in their fixed order.
nlohmann::ordered_json SettingsJSON(const Settings& s);

// A copy of the configuration. `home` and `dataDir` never change while the program runs.
struct ConfigData {
  std::filesystem::path home;
  std::filesystem::path dataDir;
  Settings settings;
  int port = 0;
  std::string lanToken;  // plain in memory; protected on disk
  std::string cloud;     // base URL of the cloud service
  std::string deviceID;
  std::string deviceToken;  // plain in memory; protected on disk; non-empty means linked
  std::string account;
  bool onboarded = false;
  bool demo = false;  // never written

  std::filesystem::path BinDir() const { return home / "Brevanto Bin"; }
};

class Config {
 public:
  Config(std::filesystem::path file, ConfigData data);

  ConfigData Snapshot() const;

  // Applies change under the lock, then saves. The change stays in memory even when the save
  // fails. change must not call back into this Config.
  Result<void> Update(const std::function<void(ConfigData&)>& change);

  // Changes the record in memory only; for start-up, before the record is shared.
  void ChangeInMemory(const std::function<void(ConfigData&)>& change);

  // Writes config.json through a ".tmp" file and a rename, owner-only.
  Result<void> Save();

  // False in demo mode and when BREVANTO_NO_BROWSER is exactly "1".
  bool BrowserAllowed() const;

  std::filesystem::path BinDir() const;
  const std::filesystem::path& FilePath() const { return file_; }

 private:
  Result<void> saveLocked();

  mutable std::mutex mu_;
  const std::filesystem::path file_;
  ConfigData data_;
};

// The data folder: $BREVANTO_DATA if set, else "Brevanto" in the user's configuration folder;
// created with its parents, mode 0700.
Result<std::filesystem::path> DataDir();

// Reads config.json (or starts from nothing when it is missing), fills in what is missing and
// saves it once. Errors name the file and the cause.
Result<std::shared_ptr<Config>> LoadConfig(const std::filesystem::path& dataDir,
                                           const std::filesystem::path& home);

Settings DefaultSettings(const std::filesystem::path& home);
std::vector<std::filesystem::path> defaultRootNames();

// The file's text for a record: two-space indent, fields in order, no line feed at the end.
// Credentials are written as given; Save protects them first.
std::string EncodeConfig(const ConfigData& data);

// The cloud service used when neither config.json nor BREVANTO_CLOUD names one.
std::string DefaultCloudURL();

}  // namespace brevanto
