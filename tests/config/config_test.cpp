#include "config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "config/config_fixture.h"
#include "platform/platform.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::ConfigTest;
using testkit::ReadFile;
using testkit::ScopedEnv;

TEST_F(ConfigTest, MissingFileIsCreatedWithDefaults) {
  tmp.AddDir("home/Downloads");
  tmp.AddDir("home/Projects");
  tmp.AddFile("home/Desktop");  // a file, not a folder: not a root
  auto cfg = load();
  const ConfigData d = cfg->Snapshot();
  EXPECT_EQ(d.port, 4848);
  EXPECT_EQ(d.lanToken.size(), 32u);
  EXPECT_EQ(d.lanToken.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(d.cloud, DefaultCloudURL());
  EXPECT_EQ(d.settings.roots, (std::vector<std::string>{(home / "Downloads").string(),
                                                        (home / "Projects").string()}));
  EXPECT_EQ(d.settings.dailyTime, "19:00");
  EXPECT_TRUE(d.settings.dailyNudge && d.settings.autostart && d.settings.includeCode &&
              d.settings.desktopAlert);
  EXPECT_FALSE(d.settings.aiSnippets);
  EXPECT_EQ(d.settings.largeMB, 200);

  const auto file = onDisk();
  EXPECT_EQ(file["onboarded"], false);
  EXPECT_FALSE(file.contains("device_id"));
  EXPECT_FALSE(file.contains("device_token"));
  EXPECT_FALSE(file.contains("account"));
  testkit::ExpectMode(data / "config.json", 0600);
  EXPECT_FALSE(fs::exists(data / "config.json.tmp"));
}

TEST_F(ConfigTest, FileFormatIsExact) {
  ConfigData d;
  d.settings = DefaultSettings(home);
  d.settings.roots = {R"(C:\Users\ann\Desktop)", "/home/ann/R&D <old>"};
  d.port = 4849;
  d.lanToken = "tok";
  d.cloud = "https://c.example";
  d.account = "ann@example.com";
  d.onboarded = true;
  const std::string want =
      "{\n"
      "  \"settings\": {\n"
      "    \"roots\": [\n"
      "      \"C:\\\\Users\\\\ann\\\\Desktop\",\n"
      "      \"/home/ann/R\\u0026D \\u003cold\\u003e\"\n"
      "    ],\n"
      "    \"daily_time\": \"19:00\",\n"
      "    \"daily_nudge\": true,\n"
      "    \"autostart\": true,\n"
      "    \"ai_snippets\": false,\n"
      "    \"large_mb\": 200,\n"
      "    \"include_code\": true,\n"
      "    \"desktop_alert\": true\n"
      "  },\n"
      "  \"port\": 4849,\n"
      "  \"lan_token\": \"tok\",\n"
      "  \"cloud\": \"https://c.example\",\n"
      "  \"account\": \"ann@example.com\",\n"
      "  \"onboarded\": true\n"
      "}";
  EXPECT_EQ(EncodeConfig(d), want);
}

// An empty list that is present counts as a choice. Downloads exists here, so refilling the
// defaults would show up as a root.
TEST_F(ConfigTest, EmptyRootsStayEmptyAndOtherSettingsSurvive) {
  tmp.AddDir("home/Downloads");
  tmp.AddFile("data/config.json",
              R"({"settings":{"roots":[],"daily_time":"07:30","large_mb":50,"unknown":1},"x":2})");
  auto cfg = load();
  const ConfigData d = cfg->Snapshot();
  EXPECT_TRUE(d.settings.roots.empty());
  EXPECT_EQ(d.settings.dailyTime, "07:30");
  EXPECT_EQ(d.settings.largeMB, 50);
  EXPECT_FALSE(d.settings.dailyNudge);  // missing keys stay false
  const auto file = onDisk();
  EXPECT_EQ(file["settings"]["roots"], nlohmann::json::array());
  EXPECT_FALSE(file.contains("x"));
  EXPECT_FALSE(file["settings"].contains("unknown"));
}

// A missing or null roots key discards the whole settings block, so 07:30 and 5 give way to 19:00
// and 200. The roots come out empty because home has no default folders, and they are saved as []
// rather than null.
TEST_F(ConfigTest, AbsentRootsReplaceAllSettingsWithDefaults) {
  for (const char* text : {R"({"settings":{"daily_time":"07:30","large_mb":5}})",
                           R"({"settings":{"roots":null,"daily_time":"07:30"}})", R"({})"}) {
    SCOPED_TRACE(text);
    tmp.AddFile("data/config.json", text);
    const ConfigData d = load()->Snapshot();
    EXPECT_EQ(d.settings.dailyTime, "19:00");
    EXPECT_EQ(d.settings.largeMB, 200);
    EXPECT_TRUE(d.settings.roots.empty());
    EXPECT_EQ(onDisk()["settings"]["roots"], nlohmann::json::array());
  }
}

TEST_F(ConfigTest, PortZeroBecomesTheDefault) {
  tmp.AddFile("data/config.json", R"({"settings":{"roots":[]},"port":0})");
  EXPECT_EQ(load()->Snapshot().port, 4848);
  tmp.AddFile("data/config.json", R"({"settings":{"roots":[]},"port":5000})");
  EXPECT_EQ(load()->Snapshot().port, 5000);
}

TEST_F(ConfigTest, CloudFromTheEnvironmentIsSavedAndStays) {
  {
    ScopedEnv cloud("BREVANTO_CLOUD", "http://127.0.0.1:9");
    EXPECT_EQ(load()->Snapshot().cloud, "http://127.0.0.1:9");
  }
  // The override has ended by now, so the address can only come from the file.
  EXPECT_EQ(onDisk()["cloud"], "http://127.0.0.1:9");
  EXPECT_EQ(load()->Snapshot().cloud, "http://127.0.0.1:9");
}

TEST_F(ConfigTest, CredentialsAreProtectedOnDiskAndPlainInMemory) {
  tmp.AddFile("data/config.json",
              R"({"settings":{"roots":[]},"lan_token":"plain-lan","device_token":"plain-dev"})");
  auto cfg = load();
  EXPECT_EQ(cfg->Snapshot().lanToken, "plain-lan");
  EXPECT_EQ(cfg->Snapshot().deviceToken, "plain-dev");
  const std::string text = ReadFile(data / "config.json");
  EXPECT_EQ(text.find("plain-lan"), std::string::npos);
  EXPECT_EQ(text.find("plain-dev"), std::string::npos);
  EXPECT_TRUE(platform::IsProtected(onDisk()["lan_token"].get<std::string>()));

  const ConfigData again = load()->Snapshot();
  EXPECT_EQ(again.lanToken, "plain-lan");
  EXPECT_EQ(again.deviceToken, "plain-dev");
}

TEST_F(ConfigTest, CredentialThatCannotBeUnprotectedReadsAsEmpty) {
  load();
  auto file = onDisk();
  file["device_token"] = "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  tmp.AddFile("data/config.json", file.dump());
  // The saved LAN token depends on this key. Once unreadable it counts as empty and is generated
  // again, while the device token has no replacement and stays empty.
  fs::remove(data / "secret.key");  // nor can the LAN token be read now
  const ConfigData d = load()->Snapshot();
  EXPECT_EQ(d.deviceToken, "");
  EXPECT_EQ(d.lanToken.size(), 32u);  // a fresh one
}

TEST_F(ConfigTest, BadFilesFailWithTheirNameAndAreLeftAlone) {
  // Broken syntax, a top level that is not an object, and two values of the wrong type.
  const std::string cases[] = {"{not json", "[1,2]", R"({"port":"4848"})",
                               R"({"settings":{"roots":"~/Desktop"}})"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    tmp.AddFile("data/config.json", text);
    auto cfg = LoadConfig(data, home);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().text.find((data / "config.json").string()), std::string::npos)
        << cfg.error().text;
    // A failed load must not save, or the user's text would be lost.
    EXPECT_EQ(ReadFile(data / "config.json"), text);
  }
}

TEST_F(ConfigTest, SnapshotIsACopyAndUpdateSaves) {
  auto cfg = load();
  ConfigData snap = cfg->Snapshot();
  snap.settings.roots.emplace_back("/elsewhere");
  EXPECT_TRUE(cfg->Snapshot().settings.roots.empty());

  ASSERT_TRUE(cfg->Update([](ConfigData& d) { d.onboarded = true; }));
  EXPECT_EQ(onDisk()["onboarded"], true);

  // The port changes only in memory, so the file still holds 4848.
  cfg->ChangeInMemory([](ConfigData& d) { d.port = 1234; });
  EXPECT_EQ(onDisk()["port"], 4848);
}

// Each thread sets a different field. If changing and saving were not one step, a stale copy could
// overwrite the other thread's field.
TEST_F(ConfigTest, ConcurrentUpdatesBothReachTheFile) {
  auto cfg = load();
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) (void)cfg->Update([](ConfigData& d) { d.account = "a@x"; });
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) (void)cfg->Update([](ConfigData& d) { d.onboarded = true; });
  });
  a.join();
  b.join();
  const auto file = onDisk();
  EXPECT_EQ(file["account"], "a@x");
  EXPECT_EQ(file["onboarded"], true);
}

TEST_F(ConfigTest, BrowserAllowedUnlessDemoOrNoBrowserIsExactlyOne) {
  auto cfg = load();
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {{nullptr, true}, {"1", false}, {"0", true},
               {"yes", true},   {"", true},   {"true", true}};
  for (const auto& c : cases) {
    // Streaming a null char pointer is not allowed, so the unset case gets a label.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("BREVANTO_NO_BROWSER", c.value);
    EXPECT_EQ(cfg->BrowserAllowed(), c.allowed);
  }
  // With the variable unset, demo alone must account for the refusal.
  ScopedEnv env("BREVANTO_NO_BROWSER", nullptr);
  cfg->ChangeInMemory([](ConfigData& d) { d.demo = true; });
  EXPECT_FALSE(cfg->BrowserAllowed());
}

TEST_F(ConfigTest, DataDirComesFromTheEnvironmentOrTheConfigFolder) {
  {
    ScopedEnv env("BREVANTO_DATA", tmp / "a/b/c");
    auto dir = DataDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, tmp / "a/b/c");
    testkit::ExpectMode(*dir, 0700);
  }
  ScopedEnv noData("BREVANTO_DATA", nullptr);
  // The user's configuration folder as each system names it: Linux, then Windows.
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp / "config");
  ScopedEnv appData("APPDATA", tmp / "config");
  auto dir = DataDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "config" / "Brevanto");
}

TEST_F(ConfigTest, DefaultRootNamesAreTheEighteenInOrder) {
  const auto names = defaultRootNames();
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names.front(), "Desktop");
  // These neighbours differ only in case, so both spellings must stay in the list.
  EXPECT_EQ(names[7], "Code");
  EXPECT_EQ(names[8], "code");
  EXPECT_EQ(names.back(), fs::path("OneDrive") / "Pictures");
}

// "Code" and "code" are both default names: where the file system ignores letter case they are one
// folder, which is scanned once.
TEST_F(ConfigTest, DefaultRootsNameEachFolderOnce) {
  testkit::TempDir dir;
  fs::create_directories(dir / "code");
  fs::create_directories(dir / "Pictures");
  const std::vector<std::string> roots = DefaultSettings(dir.Path()).roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(fs::path(roots[0]).filename(), "Pictures");
}

TEST(ParseHHMM, AcceptsOnlyHoursAndMinutesInRange) {
  struct Case {
    const char* text;
    bool ok;
    int hour, minute;
  } cases[] = {{"7:5", true, 7, 5},    {"07:05", true, 7, 5},     {"23:59", true, 23, 59},
               {"0:00", true, 0, 0},   {"+7:05", true, 7, 5},     {"24:00", false, 0, 0},
               {"7", false, 0, 0},     {"07:05:00", false, 0, 0}, {"-1:00", false, 0, 0},
               {" 7:05", false, 0, 0}, {"07:60", false, 0, 0},    {"a:b", false, 0, 0},
               {":", false, 0, 0},     {"", false, 0, 0},         {"+-7:05", false, 0, 0},
               {"7:+05", true, 7, 5},  {"-0:05", true, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int h = -1;
    int m = -1;
    EXPECT_EQ(parseHHMM(c.text, h, m), c.ok);
    if (c.ok) {
      EXPECT_EQ(h, c.hour);
      EXPECT_EQ(m, c.minute);
    }
  }
}

}  // namespace
}  // namespace brevanto
