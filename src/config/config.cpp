#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace brevanto {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int kDefaultPort = 4848;

// Finds a member by its exact key, else by a key that differs only in case (older files and
// hand edits are read generously). Null members count as missing.
const json* member(const json& obj, std::string_view key) {
  const json* found = nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    // json keeps its keys sorted by bytes, so of several variants the first in that order wins:
    // for "port", "PORT" comes before "Port".
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (platform::EqualFold(it2.key(), key)) {
        found = &it2.value();
        break;
      }
    }
  }
  // An exact key that holds null ends the search too: with "port": null and "Port": 5000 the port
  // counts as missing.
  return (found && !found->is_null()) ? found : nullptr;
}

// Reads the JSON object into the record, member by member. A member of the wrong type is an
// error naming its key, so a hand-edited file never silently loses a value.
class Decoder {
 public:
  explicit Decoder(std::string where) : where_(std::move(where)) {}

  void Text(const json& obj, std::string_view key, std::string& out) {
    if (const json* v = member(obj, key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        bad(key, "a string");
      }
    }
  }
  void Flag(const json& obj, std::string_view key, bool& out) {
    if (const json* v = member(obj, key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        bad(key, "true or false");
      }
    }
  }
  template <class Int>
  void Integer(const json& obj, std::string_view key, Int& out) {
    if (const json* v = member(obj, key)) {
      if (v->is_number_integer()) {
        out = v->get<Int>();
      } else {
        bad(key, "a whole number");
      }
    }
  }
  // Returns whether the list was present (an empty list counts as present).
  bool List(const json& obj, std::string_view key, std::vector<std::string>& out) {
    const json* v = member(obj, key);
    if (!v) return false;
    if (!v->is_array()) {
      bad(key, "a list of folders");
      return true;
    }
    out.clear();
    for (const auto& e : *v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (e.is_null()) {
        out.emplace_back();
      } else {
        bad(key, "a list of folders");
      }
    }
    return true;
  }

  const std::string& ErrorText() const { return error_; }

 private:
  void bad(std::string_view key, std::string_view want) {
    // Only the first error is kept, so the order of LoadConfig's calls decides which key the
    // message names.
    if (error_.empty())
      error_ = where_ + ": \"" + std::string(key) + "\" must be " + std::string(want);
  }

  std::string where_;
  std::string error_;
};

// Replaces a protected credential with its plain text. One that cannot be unprotected (its key is
// gone, or the file was copied from another computer) is dropped, as if it had never been set,
// so that loading goes on; the log says why.
void unprotectInto(const fs::path& dataDir, std::string_view key, std::string& value) {
  if (value.empty()) return;
  auto plain = platform::UnprotectSecret(dataDir, value);
  if (!plain) {
    Log("config: cannot unprotect {}: {}", key, plain.error().text);
    // After this LoadConfig draws a new LAN token, while an empty device token means the computer
    // is not linked.
    value.clear();
    return;
  }
  value = *plain;
}

// Accepts what a plain decimal reader accepts: an optional sign, then at most nine digits.
bool parseInt(std::string_view s, int& out) {
  // from_chars reads no "+", and no sign at all into an unsigned type, so the sign is taken here
  // and "+-5" stays refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9) return false;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = negative ? -static_cast<int>(n) : static_cast<int>(n);
  return true;
}

}  // namespace

std::string DefaultCloudURL() { return BREVANTO_DEFAULT_CLOUD; }

// --- Config ------------------------------------------------------------------------------------

Config::Config(fs::path file, ConfigData data) : file_(std::move(file)), data_(std::move(data)) {}

ConfigData Config::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<void> Config::Update(const std::function<void(ConfigData&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(data_);
  }
  // Save takes mu_ itself and a std::mutex cannot be locked twice by one thread, so the lock must
  // be released first. A change made by another thread in between is written along with this one.
  return Save();
}

void Config::ChangeInMemory(const std::function<void(ConfigData&)>& change) {
  std::lock_guard lock(mu_);
  change(data_);
}

Result<void> Config::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

Result<void> Config::saveLocked() {
  ConfigData onDisk = data_;
  for (std::string* secret : {&onDisk.lanToken, &onDisk.deviceToken}) {
    if (secret->empty()) continue;
    auto sealed = platform::ProtectSecret(data_.dataDir, *secret);
    if (!sealed) return FailWrapped("save " + platform::PathToUTF8(file_), sealed.error());
    *secret = std::move(*sealed);
  }
  // An empty or partial config.json after a power cut would stop every later start.
  return platform::ReplaceFileDurably(file_, EncodeConfig(onDisk));
}

bool Config::BrowserAllowed() const {
  if (Snapshot().demo) return false;
  return EnvText("BREVANTO_NO_BROWSER") != "1";
}

fs::path Config::BinDir() const {
  std::lock_guard lock(mu_);
  return data_.BinDir();
}

// --- free functions ---------------------------------------------------------------------------

ordered_json SettingsJSON(const Settings& s) {
  ordered_json out;
  // Starting as an array writes an empty list as [], not null; LoadConfig would take null for a
  // missing list and bring back the default settings.
  out["roots"] = ordered_json::array();
  for (const auto& r : s.roots) out["roots"].push_back(r);
  out["daily_time"] = s.dailyTime;
  out["daily_nudge"] = s.dailyNudge;
  out["autostart"] = s.autostart;
  out["ai_snippets"] = s.aiSnippets;
  out["large_mb"] = s.largeMB;
  out["include_code"] = s.includeCode;
  out["desktop_alert"] = s.desktopAlert;
  return out;
}

std::string EncodeConfig(const ConfigData& d) {
  ordered_json root;
  root["settings"] = SettingsJSON(d.settings);
  root["port"] = d.port;
  root["lan_token"] = d.lanToken;
  if (!d.cloud.empty()) root["cloud"] = d.cloud;
  if (!d.deviceID.empty()) root["device_id"] = d.deviceID;
  if (!d.deviceToken.empty()) root["device_token"] = d.deviceToken;
  if (!d.account.empty()) root["account"] = d.account;
  root["onboarded"] = d.onboarded;
  return WriteJSON(root, 2);
}

std::vector<fs::path> defaultRootNames() {
  return {"Desktop",
          "Downloads",
          "Documents",
          "Pictures",
          "Movies",
          "Videos",
          "Projects",
          "Code",
          "code",
          "dev",
          "Developer",
          "src",
          "repos",
          "workspace",
          "GitHub",
          fs::path("OneDrive") / "Desktop",
          fs::path("OneDrive") / "Documents",
          fs::path("OneDrive") / "Pictures"};
}

Settings DefaultSettings(const fs::path& home) {
  Settings s;
  s.dailyTime = "19:00";
  s.dailyNudge = true;
  s.autostart = true;
  s.aiSnippets = false;
  s.largeMB = 200;
  s.includeCode = true;
  s.desktopAlert = true;
  std::vector<fs::path> found;
  for (const auto& name : defaultRootNames()) {
    const fs::path p = home / name;
    std::error_code ec;
    if (!fs::is_directory(p, ec)) continue;
    // Where names ignore letter case (Windows), "Code" and "code" are one folder: a root once.
    if (std::any_of(found.begin(), found.end(),
                    [&](const fs::path& q) { return platform::SameFile(p, q); })) {
      continue;
    }
    found.push_back(p);
    s.roots.push_back(platform::PathToUTF8(p));
  }
  return s;
}

Result<fs::path> DataDir() {
  fs::path dir;
  if (const std::string env = EnvText("BREVANTO_DATA"); !env.empty()) {
    dir = env;
  } else {
    auto base = platform::UserConfigDir();
    if (!base) return tl::unexpected(base.error());
    dir = *base / "Brevanto";
  }
  if (auto made = platform::MakeDirs(dir, platform::Access::Private); !made) {
    return FailWrapped("data folder " + platform::PathToUTF8(dir), made.error());
  }
  return dir;
}

Result<std::shared_ptr<Config>> LoadConfig(const fs::path& dataDir, const fs::path& home) {
  const fs::path file = dataDir / "config.json";
  ConfigData d;
  d.home = home;
  d.dataDir = dataDir;
  bool rootsPresent = false;

  auto text = platform::ReadWholeFile(file);
  if (!text && text.error().code != Errc::NotFound) return tl::unexpected(text.error());
  if (text) {
    json doc;
    try {
      doc = json::parse(*text);
    } catch (const json::exception& e) {
      return Fail(platform::PathToUTF8(file) + ": not valid JSON (" + e.what() + ")");
    }
    if (!doc.is_null() && !doc.is_object()) {
      return Fail(platform::PathToUTF8(file) + ": not a JSON object");
    }
    if (doc.is_object()) {
      Decoder dec(platform::PathToUTF8(file));
      if (const json* s = member(doc, "settings")) {
        if (!s->is_object())
          return Fail(platform::PathToUTF8(file) + ": \"settings\" must be an object");
        rootsPresent = dec.List(*s, "roots", d.settings.roots);
        dec.Text(*s, "daily_time", d.settings.dailyTime);
        dec.Flag(*s, "daily_nudge", d.settings.dailyNudge);
        dec.Flag(*s, "autostart", d.settings.autostart);
        dec.Flag(*s, "ai_snippets", d.settings.aiSnippets);
        dec.Integer(*s, "large_mb", d.settings.largeMB);
        dec.Flag(*s, "include_code", d.settings.includeCode);
        dec.Flag(*s, "desktop_alert", d.settings.desktopAlert);
      }
      dec.Integer(doc, "port", d.port);
      dec.Text(doc, "lan_token", d.lanToken);
      dec.Text(doc, "cloud", d.cloud);
      dec.Text(doc, "device_id", d.deviceID);
      dec.Text(doc, "device_token", d.deviceToken);
      dec.Text(doc, "account", d.account);
      dec.Flag(doc, "onboarded", d.onboarded);
      if (!dec.ErrorText().empty()) return Fail(dec.ErrorText());
    }
    unprotectInto(dataDir, "lan_token", d.lanToken);
    unprotectInto(dataDir, "device_token", d.deviceToken);
  }

  if (!rootsPresent) d.settings = DefaultSettings(home);
  if (d.port == 0) d.port = kDefaultPort;
  if (d.lanToken.empty()) d.lanToken = RandomToken(24);
  if (const std::string env = EnvText("BREVANTO_CLOUD"); !env.empty()) d.cloud = env;
  if (d.cloud.empty()) d.cloud = DefaultCloudURL();

  auto cfg = std::make_shared<Config>(file, std::move(d));
  if (auto saved = cfg->Save(); !saved) return tl::unexpected(saved.error());
  return cfg;
}

bool parseHHMM(std::string_view text, int& hour, int& minute) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  int h = 0;
  int m = 0;
  if (!parseInt(text.substr(0, colon), h) || !parseInt(text.substr(colon + 1), m)) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59) return false;
  hour = h;
  minute = m;
  return true;
}

}  // namespace brevanto
