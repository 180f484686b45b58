// Starts Brevanto.exe as a person on Windows does: from a download, so it installs itself, and as
// the installed program, binning and emptying the Bin. Its folders are the test's own, named by
// the environment as Windows names them (USERPROFILE, APPDATA, LOCALAPPDATA); the Run value lives
// in the registry of the test's user, so each test that can write it removes it again.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/lan.h"
#include "platform/path_utf8.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::ReadFile;
using testkit::WaitFor;
using namespace std::chrono_literals;

// The program under test. CMake names it by its path on the build machine: under Wine a Linux
// path, which is drive Z: there.
std::string programUnderTest() {
  std::string exe = BREVANTO_EXE;
  if (exe.starts_with("/")) {
    exe = "Z:" + exe;
    std::ranges::replace(exe, '/', '\\');
  }
  return exe;
}

std::string withoutCR(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::string envOf(const std::string& name) {
  const fs::path wide = platform::PathFromUTF8(name);
  wchar_t buf[4096];
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), buf, 4096);
  return n > 0 && n < 4096 ? platform::PathToUTF8(fs::path(std::wstring(buf, n))) : "";
}

// The Run value "Brevanto" of the test's user, or "" when there is none.
std::wstring runValue() {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  const LSTATUS rc = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Brevanto",
      RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf, &size);
  return rc == ERROR_SUCCESS ? std::wstring(buf) : L"";
}

class EntryPointWindows : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  // Windows' own separators throughout, as the program writes its paths.
  fs::path home = tmp.AddDir("home").make_preferred();
  fs::path roaming = tmp.AddDir("home/AppData/Roaming").make_preferred();
  fs::path local = tmp.AddDir("home/AppData/Local").make_preferred();
  fs::path data = roaming / "Brevanto";
  int port = freePort();

  void TearDown() override {
    testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
    WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 5s);
  }

  static int freePort() {
    for (int p = 33000 + (testkit::ProcessId() % 2000) * 3;; p += 3) {
      if (platform::ListenTCP4(p).has_value()) return p;
    }
  }

  // A program's environment on Windows, with the test's folders. Under Wine the Recycle Bin is
  // the Linux account's Trash, which Wine finds through HOME and XDG_DATA_HOME.
  std::map<std::string, std::string> env() {
    std::map<std::string, std::string> e{{"USERPROFILE", home.string()},
                                         {"APPDATA", roaming.string()},
                                         {"LOCALAPPDATA", local.string()},
                                         {"BREVANTO_NO_BROWSER", "1"},
                                         {"BREVANTO_CLOUD", "http://127.0.0.1:9"}};
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      if (std::string v = envOf(name); !v.empty()) e[name] = v;
    }
    return e;
  }

  std::unique_ptr<testkit::Child> start(const std::vector<std::string>& args,
                                        const std::string& name) {
    return std::make_unique<testkit::Child>(programUnderTest(), args, env(), tmp.Path(),
                                            tmp.AddDir("out-" + name));
  }

  void configure(const json& config) {
    fs::create_directories(data);
    std::ofstream(data / "config.json") << config.dump();
  }

  json get(const std::string& target) {
    auto r = testkit::Fetch(port, "GET", target);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  // Waits until the queue has cards, which land in `items`.
  bool waitForCards(json& items) {
    return WaitFor(
        [&] {
          items = get("/api/queue?deck=all&n=5")["items"];
          return items.is_array() && !items.empty();
        },
        20s);
  }
  std::optional<testkit::RawResponse> post(const std::string& target, const json& body) {
    return testkit::Fetch(port, "POST", target,
                          "X-Brevanto: 1\r\nContent-Type: application/json\r\n", body.dump());
  }
};

TEST_F(EntryPointWindows, VersionPrintsAndCreatesNothing) {
  auto c = start({"--version"}, "version");
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(withoutCR(c->Stdout()), "1.0.0\n");
  EXPECT_FALSE(fs::exists(data));
}

// A program without a console of its own still answers a mistyped start in words, on standard
// error, and makes nothing.
TEST_F(EntryPointWindows, BadOptionsAreExplainedAndStartNothing) {
  tmp.AddFile("a-file");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"unknown option", {"--colour"}, "flag provided but not defined: -colour\n"},
      {"port zero", {"--port", "0"}, "The port must be a number from 1 to 65535, not 0.\n"},
      {"missing demo folder",
       {"--demo", "no-such-folder"},
       "The demo folder no-such-folder doesn't exist. Make it first, or run make demo.\n"},
      {"demo folder is a file", {"--demo", "a-file"}, "The demo folder a-file isn't a folder.\n"},
      {"uninstall a demo",
       {"--uninstall", "--demo", "."},
       "A demo is never installed, so there is nothing to uninstall for it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = start(c.args, c.name);
    EXPECT_EQ(bad->Wait(), 2);
    const std::string err = withoutCR(bad->Stderr());
    EXPECT_EQ(err.substr(0, c.says.size()), c.says) << err;
    EXPECT_EQ(bad->Stdout(), "");
  }
  EXPECT_FALSE(fs::exists(data));
}

// A demo serves its folder with Windows paths in what it says, keeps its data beside it, and
// quits in order when asked to.
TEST_F(EntryPointWindows, ADemoServesItsFolderAndQuitsInOrder) {
  const fs::path demo = tmp.AddDir("demo").make_preferred();
  tmp.AddDir("demo/Downloads");
  const fs::path log = demo / ".brevanto-data" / "brevanto.log";
  auto c = start({"--demo", "demo", "--port", std::to_string(port)}, "demo");
  const std::string footer = "The log is in " + log.string() + ".\nPress Ctrl-C to stop.\n";
  ASSERT_TRUE(WaitFor([&] { return withoutCR(c->Stdout()).ends_with(footer); }, 20s))
      << c->Stdout() << c->Stderr();
  const std::string dash = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(withoutCR(c->Stdout())
                .rfind("Brevanto 1.0.0 demo: " + dash + "  (phone page " + dash + "/m)\n", 0),
            0u)
      << c->Stdout();
  EXPECT_NE(ReadFile(log).find("Brevanto 1.0.0 on " + dash + " (home " + demo.string() + ")"),
            std::string::npos)
      << ReadFile(log);
  const json ping = get("/local/ping");
  EXPECT_EQ(ping["home"], demo.string());
  const json config = json::parse(ReadFile(demo / ".brevanto-data" / "config.json"));
  EXPECT_EQ(config["settings"]["roots"][0], (demo / "Downloads").string());
  EXPECT_FALSE(fs::exists(data));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" scan: ") != std::string::npos; }, 10s));

  ASSERT_EQ(post("/local/quit", json::object())->status, 200);
  EXPECT_EQ(c->Wait(10s), 0);
  std::string last = withoutCR(ReadFile(log));
  while (!last.empty() && last.back() == '\n') last.pop_back();
  EXPECT_TRUE(last.ends_with(" shutting down")) << last;
}

// The configured port is taken: the agent serves on the next one, says so and keeps it; a copy of
// an older version on the port is asked to quit and replaced.
TEST_F(EntryPointWindows, ATakenPortMovesAndAnOlderCopyIsReplaced) {
  configure({{"port", port}, {"settings", {{"roots", json::array()}, {"autostart", false}}}});
  const fs::path log = data / "brevanto.log";
  {
    auto taken = platform::ListenTCP4(port);
    ASSERT_TRUE(taken);
    auto c = start({"--background"}, "moved");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; }, 20s))
        << c->Stderr();
    EXPECT_NE(withoutCR(ReadFile(log))
                  .find(" http: port " + std::to_string(port) + " is taken; serving on " +
                        std::to_string(port + 1) + "\n"),
              std::string::npos)
        << ReadFile(log);
    auto state = testkit::Fetch(port + 1, "GET", "/local/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->body, nullptr, false)["port_moved_from"], port);
    auto quit = testkit::Fetch(port + 1, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200) << quit->body;
    EXPECT_EQ(c->Wait(10s), 0) << ReadFile(log);
  }

  // The port moved to is the one saved, and the next start finds an older copy there.
  EXPECT_EQ(json::parse(ReadFile(data / "config.json"))["port"], port + 1);
  testkit::TinyHTTPServer old(
      [](const testkit::SeenRequest&) {
        return std::string(R"({"app":"brevanto","version":"0.9.0"})");
      },
      port + 1);
  ASSERT_TRUE(old.Ok());
  std::thread stopper([&] {
    WaitFor(
        [&] {
          for (const auto& r : old.Seen()) {
            if (r.path == "/local/quit") return true;
          }
          return false;
        },
        20s);
    old.Stop();
  });
  auto c = start({"--background"}, "newer");
  stopper.join();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(log);
        return text.find("Brevanto 1.0.0 on") != text.rfind("Brevanto 1.0.0 on");
      },
      20s))
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("replacing running 0.9.0 with 1.0.0"), std::string::npos)
      << ReadFile(log);
  EXPECT_NE(ReadFile(log).rfind("on http://127.0.0.1:" + std::to_string(port + 1) + " "),
            std::string::npos)
      << ReadFile(log);
}

// "Empty Bin" in a demo keeps the files in the demo folder's own recycle folder, never the
// account's Recycle Bin; a second demo of the same folder hands over, one of another runs beside.
TEST_F(EntryPointWindows, ADemoKeepsItsBinToItselfAndSharesItsPortOnlyWithItself) {
  const fs::path demo = tmp.AddDir("demo").make_preferred();
  tmp.AddFile("demo/Downloads/old-invoice.pdf", "pdf");
  tmp.AddDir("other");
  auto c = start({"--demo", "demo", "--port", std::to_string(port)}, "demo");
  json items;
  ASSERT_TRUE(waitForCards(items)) << c->Stderr();
  ASSERT_EQ(post("/api/decide", {{"id", items[0]["id"]}, {"action", "bin"}})->status, 200);
  ASSERT_EQ(post("/api/bin/empty", json::object())->status, 200);
  EXPECT_EQ(ReadFile(demo / "Recycle Bin" / "old-invoice.pdf"), "pdf");

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto again = start({"--demo", "demo", "--port", std::to_string(port)}, "again");
  EXPECT_EQ(again->Wait(20s), 0);
  EXPECT_EQ(withoutCR(again->Stdout()),
            "Brevanto is already running at " + url + " (home " + demo.string() +
                "). Open that address in your browser to see its dashboard.\n");
  auto beside = start({"--demo", "other", "--port", std::to_string(port)}, "beside");
  ASSERT_TRUE(WaitFor(
      [&] { return withoutCR(beside->Stdout()).ends_with("Press Ctrl-C to stop.\n"); }, 20s))
      << beside->Stdout() << beside->Stderr();
  EXPECT_EQ(withoutCR(beside->Stdout()).rfind("Another Brevanto is running at " + url, 0), 0u)
      << beside->Stdout();
  auto ping = testkit::Fetch(port + 1, "GET", "/local/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(json::parse(ping->body, nullptr, false)["home"],
            (tmp / "other").make_preferred().string());
  testkit::Fetch(port + 1, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
  EXPECT_EQ(beside->Wait(10s), 0);
}

// A start by hand from a download: the program copies itself to the user's programs folder, puts
// itself in the Start menu and the Run key, hands over to the installed copy, which serves; an
// uninstall takes all of it away again and keeps the data.
TEST_F(EntryPointWindows, AStartByHandInstallsRegistersHandsOverAndUninstalls) {
  configure({{"port", port}});
  const fs::path installed = local / "Programs" / "Brevanto" / "Brevanto.exe";
  const fs::path shortcut =
      (roaming / "Microsoft/Windows/Start Menu/Programs/Brevanto.lnk").make_preferred();
  // The Run key is the account's own: whatever the test found there is put back.
  struct RunValueBack {
    std::wstring was = runValue();
    ~RunValueBack() {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                          0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
      }
      if (was.empty()) {
        RegDeleteValueW(key, L"Brevanto");
      } else {
        RegSetValueExW(key, L"Brevanto", 0, REG_SZ, reinterpret_cast<const BYTE*>(was.c_str()),
                       static_cast<DWORD>((was.size() + 1) * sizeof(wchar_t)));
      }
      RegCloseKey(key);
    }
  } runValueBack;

  auto first = start({}, "first");
  ASSERT_EQ(first->Wait(30s), 0) << first->Stderr();
  EXPECT_EQ(withoutCR(first->Stdout()),
            "Brevanto installed itself in " + installed.parent_path().string() +
                " and now runs in the background, and it starts by itself when you log in.\n"
                "Open http://127.0.0.1:" +
                std::to_string(port) +
                " in your browser to see its dashboard.\n"
                "To stop it, choose Quit on the dashboard. To remove it, run: brevanto "
                "--uninstall\n");
  EXPECT_TRUE(fs::is_regular_file(installed));
  EXPECT_EQ(fs::file_size(installed), fs::file_size(platform::PathFromUTF8(programUnderTest())));
  EXPECT_TRUE(fs::is_regular_file(shortcut));
  EXPECT_EQ(runValue(), L"\"" + installed.wstring() + L"\" --background");
  const json state = get("/local/state");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["exe"], installed.string());
  EXPECT_NE(ReadFile(data / "brevanto.log").find("installed to " + installed.string()),
            std::string::npos);

  // While it runs, an uninstall is refused; once it has quit, everything installing put in place
  // goes, and the settings and records stay.
  auto refused = start({"--uninstall"}, "refused");
  EXPECT_EQ(refused->Wait(), 1) << refused->Stdout();
  EXPECT_TRUE(fs::exists(installed));
  ASSERT_EQ(post("/local/quit", json::object())->status, 200);
  ASSERT_TRUE(WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 10s));
  auto removed = start({"--uninstall"}, "uninstall");
  ASSERT_EQ(removed->Wait(30s), 0) << removed->Stderr();
  const std::string report = withoutCR(removed->Stdout());
  EXPECT_EQ(report.rfind("Brevanto is uninstalled. Removed:\n", 0), 0u) << report;
  EXPECT_NE(report.find("  " + installed.string() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  " + shortcut.string() + "\n"), std::string::npos) << report;
  EXPECT_EQ(runValue(), L"");
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(fs::exists(data / "config.json"));
}

// A file binned on the phone and then emptied from the Bin lands in the Recycle Bin, where it can
// be put back; the pairing token in config.json is sealed with the user's own key.
TEST_F(EntryPointWindows, AnEmptiedBinGoesToTheRecycleBinAndTheTokenIsSealed) {
  const std::string name = "old-invoice-" + std::to_string(testkit::ProcessId()) + ".pdf";
  tmp.AddFile("home/Downloads/" + name, "pdf");
  // Settings without folders are a first start's, so the folder is named too.
  json config = {{"port", port}};
  config["settings"]["autostart"] = false;
  config["settings"]["roots"] = {(home / "Downloads").string()};
  configure(config);
  auto agent = start({"--background"}, "agent");
  const std::wstring runBefore = runValue();
  struct RunValueKept {
    std::wstring was;
    ~RunValueKept() { EXPECT_EQ(runValue(), was) << "registered though the setting is off"; }
  } runValueKept{runBefore};
  json items;
  ASSERT_TRUE(waitForCards(items)) << agent->Stderr() << ReadFile(data / "brevanto.log");
  ASSERT_EQ(items[0]["name"], name);
  auto decided = post("/api/decide", {{"id", items[0]["id"]}, {"action", "bin"}});
  ASSERT_TRUE(decided);
  ASSERT_EQ(decided->status, 200) << decided->body;
  EXPECT_EQ(ReadFile(home / "Brevanto Bin" / name), "pdf");

  // Wine's Recycle Bin is the Linux account's Trash; Windows' own cannot be looked into from here.
  const std::string trash = envOf("XDG_DATA_HOME");
  const bool underWine = testkit::RunningUnderWine() && !trash.empty();
  const fs::path trashed = platform::PathFromUTF8("Z:" + trash) / "Trash/files" / name;
  auto emptied = post("/api/bin/empty", json::object());
  ASSERT_TRUE(emptied);
  ASSERT_EQ(emptied->status, 200) << emptied->body;
  EXPECT_FALSE(fs::exists(home / "Brevanto Bin" / name));
  if (underWine) {
    EXPECT_EQ(ReadFile(trashed), "pdf") << "not in the Recycle Bin: " << trashed;
    std::error_code ec;
    fs::remove(trashed, ec);
    fs::remove(trashed.parent_path().parent_path() / "info" / (name + ".trashinfo"), ec);
  }

  const std::string sealed = json::parse(ReadFile(data / "config.json"))["lan_token"];
  EXPECT_EQ(sealed.rfind("dpapi1:", 0), 0u) << sealed;
  auto token = platform::UnprotectSecret(data, sealed);
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(ReadFile(data / "config.json").find(*token), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "secret.key"));
}

// "--pair" prints a link for each address of this computer with the token config.json keeps
// sealed, and starts, pings and logs nothing.
TEST_F(EntryPointWindows, PairPrintsTheLinksOfTheSealedTokenAndStartsNothing) {
  testkit::TinyHTTPServer other([](const testkit::SeenRequest&) { return std::string("{}"); },
                                port);
  ASSERT_TRUE(other.Ok());
  auto c = start({"--pair", "--port", std::to_string(port)}, "pair");
  ASSERT_EQ(c->Wait(20s), 0) << c->Stderr();
  EXPECT_EQ(c->Stderr(), "");
  const std::string sealed = json::parse(ReadFile(data / "config.json"))["lan_token"];
  EXPECT_EQ(sealed.rfind("dpapi1:", 0), 0u) << sealed;
  auto token = platform::UnprotectSecret(data, sealed);
  ASSERT_TRUE(token) << token.error().text;
  ASSERT_EQ(token->size(), 32u);
  const std::string out = withoutCR(c->Stdout());
  const auto addresses = platform::LANAddresses();
  if (addresses.empty()) {
    EXPECT_EQ(out,
              "No network connection found.\n"
              "To try the phone page in a browser on this computer, open http://127.0.0.1:" +
                  std::to_string(port) + "/m?k=" + *token + "\n");
  }
  for (const auto& a : addresses) {
    const std::string line =
        a.label + ": http://" + a.ip + ":" + std::to_string(port) + "/m?k=" + *token + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << line << " not in:\n" << out;
  }
  EXPECT_TRUE(other.Seen().empty()) << "pinged the port";
  EXPECT_FALSE(fs::exists(data / "brevanto.log"));
  EXPECT_FALSE(fs::exists(data / "state.db"));
}

// A quit that comes in the first moments, while the first scan is setting out, ends the program
// within its deadline. (The scan's folder readers once waited forever for such a stop.) Each
// start meets the race only now and then, so there are a few.
TEST_F(EntryPointWindows, AQuitAtOnceAfterTheStartEndsTheProgram) {
  configure({{"port", port}, {"settings", {{"roots", json::array()}, {"autostart", false}}}});
  const fs::path log = data / "brevanto.log";
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const size_t starts = i;
    auto c = start({"--background"}, "quick-" + std::to_string(i));
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string text = ReadFile(log);
          size_t n = 0;
          for (size_t at = text.find("Brevanto 1.0.0 on"); at != std::string::npos;
               at = text.find("Brevanto 1.0.0 on", at + 1)) {
            ++n;
          }
          return n > starts;
        },
        20s))
        << c->Stderr();
    auto quit = testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
    ASSERT_TRUE(quit);
    ASSERT_EQ(c->Wait(10s), 0) << ReadFile(log);
  }
}

}  // namespace
}  // namespace brevanto
