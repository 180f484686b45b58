// Starts the real executable with a temporary home and data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/lan.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/terminal_qr.h"
#include "support/tiny_http_server.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testkit::Child;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WaitFor;
using namespace std::chrono_literals;

class EntryPoint : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.AddDir("home");
  fs::path data = tmp / "home/.config/Brevanto";

  std::map<std::string, std::string> env() {
    return {{"HOME", home.string()},
            {"PATH", "/usr/bin:/bin"},
            {"BREVANTO_NO_BROWSER", "1"},
            {"BREVANTO_CLOUD", "http://127.0.0.1:9"},
            {"TZ", "UTC"}};
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               const std::string& name = "run",
                               const std::map<std::string, std::string>& extraEnv = {}) {
    const fs::path out = tmp.AddDir("out-" + name);
    auto e = env();
    for (const auto& [k, v] : extraEnv) e[k] = v;
    return std::make_unique<Child>(BREVANTO_EXE, args, e, tmp.Path(), out);
  }

  // A port whose next eleven neighbours are free too.
  static int freeBase() {
    for (int base = 30000 + (testkit::ProcessId() % 2000) * 12;; base += 12) {
      bool allFree = true;
      for (int i = 0; i < 12 && allFree; ++i) allFree = platform::ListenTCP4(base + i).has_value();
      if (allFree) return base;
    }
  }

  static std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }
};

TEST_F(EntryPoint, VersionPrintsAndCreatesNothing) {
  auto c = start({"--version"});
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(c->Stdout(), "1.0.0\n");
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(EntryPoint, HelpAndBadOptions) {
  auto help = start({"-h"}, "help");
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Stderr().find("-port int"), std::string::npos);
  EXPECT_NE(help->Stderr().find("-uninstall"), std::string::npos);
  tmp.AddFile("a-file");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
    bool usage;  // the usage text follows
  };
  const Case cases[] = {
      {"unknown option", {"--colour"}, "flag provided but not defined: -colour\n", true},
      {"port zero", {"--port", "0"}, "The port must be a number from 1 to 65535, not 0.\n", true},
      {"port too high",
       {"--port=70000"},
       "The port must be a number from 1 to 65535, not 70000.\n",
       true},
      {"stray argument",
       {"--background", "now"},
       "Brevanto takes no argument \"now\"; the options it understands are below.\n",
       true},
      {"missing demo folder",
       {"--demo", "no-such-folder"},
       "The demo folder no-such-folder doesn't exist. Make it first, or run make demo.\n",
       false},
      {"demo folder is a file",
       {"--demo", "a-file"},
       "The demo folder a-file isn't a folder.\n",
       false},
      {"uninstall a demo",
       {"--uninstall", "--demo", "."},
       "A demo is never installed, so there is nothing to uninstall for it.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = start(c.args, c.name);
    EXPECT_EQ(bad->Wait(), 2);
    const std::string err = bad->Stderr();
    EXPECT_EQ(err.substr(0, c.says.size()), c.says) << err;
    EXPECT_EQ(err.find("-demo string") != std::string::npos, c.usage) << err;
    EXPECT_EQ(bad->Stdout(), "");
  }
  EXPECT_FALSE(fs::exists(tmp / "no-such-folder"));
  EXPECT_FALSE(fs::exists(home / ".config"));
}

// The LAN token as config.json holds it, unprotected.
std::string tokenIn(const fs::path& dataDir) {
  const auto cfg = nlohmann::json::parse(ReadFile(dataDir / "config.json"));
  auto plain = platform::UnprotectSecret(dataDir, cfg.at("lan_token").get<std::string>());
  return plain ? *plain : "cannot unprotect: " + plain.error().text;
}

// The pairing text for the addresses this computer has: a line with each address's label and link
// followed by its code, or the link of the computer itself when there is none.
void expectPairingText(const std::string& out, int port, const std::string& token) {
  const auto addresses = platform::LANAddresses();
  if (addresses.empty()) {
    EXPECT_EQ(out,
              "No network connection found.\n"
              "To try the phone page in a browser on this computer, open http://127.0.0.1:" +
                  std::to_string(port) + "/m?k=" + token + "\n");
    return;
  }
  for (const auto& a : addresses) {
    const std::string line =
        a.label + ": http://" + a.ip + ":" + std::to_string(port) + "/m?k=" + token + "\n";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << line << " not in:\n" << out;
    EXPECT_NE(out.find("████", at + line.size()), std::string::npos) << "no code after " << line;
  }
}

TEST_F(EntryPoint, PairPrintsTheLinksAndStartsNothing) {
  // Something holds the port and answers as another program would: a start would ping it, then
  // bind the next port and save that in config.json.
  testkit::TinyHTTPServer other([](const testkit::SeenRequest&) { return std::string("{}"); },
                                freeBase());
  ASSERT_TRUE(other.Ok());
  const std::string port = std::to_string(other.Port());
  auto c = start({"--pair", "--port", port});
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  EXPECT_EQ(c->Stderr(), "");
  // config.json is made as at a first start, and the links carry its token and the given port.
  ASSERT_TRUE(fs::exists(data / "config.json"));
  const std::string token = tokenIn(data);
  ASSERT_EQ(token.size(), 32u) << token;
  expectPairingText(c->Stdout(), other.Port(), token);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(data / "config.json"))["port"], 4848);
  EXPECT_TRUE(other.Seen().empty()) << "pinged the port";
  EXPECT_FALSE(fs::exists(data / "brevanto.log"));
  EXPECT_FALSE(fs::exists(data / "state.db"));
  EXPECT_FALSE(fs::exists(home / ".config/autostart"));

  // A second run reads the same token back, and without "port" names the configured one.
  auto again = start({"-pair"}, "again");
  ASSERT_EQ(again->Wait(), 0) << again->Stderr();
  expectPairingText(again->Stdout(), 4848, token);
}

TEST_F(EntryPoint, PairWithDemoUsesTheDemoHomesData) {
  tmp.AddDir("demo");
  const fs::path demoData = tmp / "demo/.brevanto-data";
  tmp.AddFile(
      "demo/.brevanto-data/config.json",
      R"({"settings": {"roots": []}, "port": 4871, "lan_token": "plain-token-from-the-file"})");
  auto c = start({"--pair", "--demo", "demo"});
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  expectPairingText(c->Stdout(), 4871, "plain-token-from-the-file");
  EXPECT_EQ(tokenIn(demoData), "plain-token-from-the-file");  // now stored protected, as at a start
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(demoData / "state.db"));
}

// In a network namespace with a Wi-Fi and a Tailscale address: every code printed reads back as
// its link, as a phone would see it on a dark terminal.
// The code drawn from `from` to the next blank line (or the end), as a QR reader reads it.
std::string readCode(const TempDir& tmp, const std::string& text, size_t from,
                     const std::string& name) {
  size_t end = text.find("\n\n", from);
  if (end == std::string::npos) end = text.size();
  std::string bad;
  const auto picture = testkit::LightOnDarkTerminal(text.substr(from, end - from), &bad);
  EXPECT_EQ(bad, "");
  const fs::path image = tmp / (name + ".pbm");
  testkit::WritePBM(image, picture);
  return testkit::ZbarScan(image);
}

TEST_F(EntryPoint, PairCodesOnTheTerminalReadBackAsTheirLinks) {
  const auto inNetns = [&](const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{BREVANTO_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    e["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    return std::make_unique<Child>(BREVANTO_IN_NETNS, argv, e, tmp.Path(),
                                   tmp.AddDir("out-" + name));
  };
  auto c = inNetns({"--pair", "--port", "4850"}, "pair");
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  if (c->Stderr().find("in-netns: ") != std::string::npos) GTEST_SKIP() << c->Stderr();
  const std::string out = c->Stdout();
  const std::string token = tokenIn(data);
  int codes = 0;
  for (const std::string label : {"Same Wi-Fi: ", "Tailscale: "}) {
    SCOPED_TRACE(label);
    const size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t urlEnd = out.find('\n', at);
    const std::string url = out.substr(at + label.size(), urlEnd - at - label.size());
    EXPECT_EQ(url.substr(url.size() - token.size()), token);
    EXPECT_EQ(readCode(tmp, out, urlEnd + 1, "code" + std::to_string(codes++)), url + "\n");
  }

  // The demo banner draws the code of its first address's link below the link.
  tmp.AddDir("demo");
  auto demo = inNetns({"--demo", "demo", "--port", "4850"}, "demo");
  ASSERT_TRUE(WaitFor([&] { return demo->Stdout().ends_with("Press Ctrl-C to stop.\n"); }))
      << demo->Stdout();
  std::string banner = demo->Stdout();
  banner.resize(banner.find("The log is in "));
  const std::string lead = "): open ";
  const size_t at = banner.find(lead);
  ASSERT_NE(at, std::string::npos) << banner;
  const size_t urlEnd = banner.find(" on it\n", at);
  ASSERT_NE(urlEnd, std::string::npos) << banner;
  const std::string url = banner.substr(at + lead.size(), urlEnd - at - lead.size());
  EXPECT_EQ(readCode(tmp, banner, urlEnd + 7, "demo"), url + "\n");
  demo->Signal(SIGINT);
  EXPECT_EQ(demo->Wait(), 0);
}

TEST_F(EntryPoint, DemoStartServesUntilInterruptedAndShutsDownInOrder) {
  const int port = freeBase();
  tmp.AddDir("demo/Downloads");
  auto c = start({"--demo", "demo", "--port", std::to_string(port)});
  const fs::path log = tmp / "demo/.brevanto-data/brevanto.log";
  const std::string dash = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(log).find(" Brevanto 1.0.0 on ") != std::string::npos;
  })) << c->Stderr();
  EXPECT_NE(
      ReadFile(log).find("Brevanto 1.0.0 on " + dash + " (home " + (tmp / "demo").string() + ")"),
      std::string::npos);
  const auto addresses = platform::LANAddresses();
  // The banner, the pairing link (and with an address its code, which ends in a line of upper
  // halves), then where the log is and how to stop.
  const std::string footer = "The log is in " + log.string() + ".\nPress Ctrl-C to stop.\n";
  ASSERT_TRUE(WaitFor([&] { return c->Stdout().ends_with(footer); })) << c->Stdout();
  std::string out = c->Stdout();
  out.resize(out.size() - footer.size());
  EXPECT_TRUE(addresses.empty() || out.ends_with("▀\n")) << out;
  const std::string first = "Brevanto 1.0.0 demo: " + dash + "  (phone page " + dash + "/m)\n";
  EXPECT_EQ(out.substr(0, first.size()), first);
  // The second line is the pairing link of the first LAN address, or says there is none.
  const std::string second = out.substr(std::min(first.size(), out.size()));
  if (addresses.empty()) {
    EXPECT_EQ(second,
              "No Wi-Fi or home network address found, so no phone can pair on this "
              "network.\n");
  } else {
    const std::string lead = "Pair a phone on the same network (" + addresses[0].label +
                             "): open http://" + addresses[0].ip + ":" + std::to_string(port) +
                             "/m?k=";
    ASSERT_EQ(second.substr(0, lead.size()), lead);
    const std::string token = second.substr(lead.size(), 32);
    EXPECT_EQ(second.substr(lead.size() + token.size(), 7), " on it\n");
    EXPECT_EQ(second.substr(lead.size() + token.size() + 7, 3), "█") << "no code";
    EXPECT_EQ(ReadFile(log).find(token), std::string::npos) << "the log holds the pairing token";
  }
  EXPECT_TRUE(fs::exists(tmp / "demo/.brevanto-data/config.json"));
  EXPECT_TRUE(fs::exists(tmp / "demo/.brevanto-data/state.db"));
  EXPECT_FALSE(fs::exists(home / ".config/Brevanto"));
  EXPECT_FALSE(fs::exists(home / ".config/autostart"));  // a demo registers nothing
  // The port option is used but not saved.
  const auto cfg = nlohmann::json::parse(ReadFile(tmp / "demo/.brevanto-data/config.json"));
  EXPECT_EQ(cfg["port"], 4848);
  EXPECT_EQ(cfg["settings"]["roots"][0], (tmp / "demo/Downloads").string());
  EXPECT_FALSE(platform::ListenTCP4(port).has_value());  // bound

  // A scan in progress is finished before the process ends; wait for the start-up scan so the
  // last line is the shutdown's.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" scan: ") != std::string::npos; }));
  // Every file of the data folder is the owner's alone, the database and its journal included.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(tmp / "demo/.brevanto-data")) {
    if (!e.is_regular_file()) continue;
    files.push_back(e.path().filename());
    EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.path();
  }
  for (const char* name : {"state.db", "state.db-wal", "state.db-shm", "config.json"}) {
    EXPECT_NE(std::ranges::find(files, name), files.end()) << name;
  }
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_NE(lastLine(ReadFile(log)).find(" shutting down"), std::string::npos) << ReadFile(log);
}

TEST_F(EntryPoint, TerminateSignalAlsoShutsDown) {
  const int port = freeBase();
  auto c = start({"--background", "--port", std::to_string(port)});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(data / "brevanto.log").find("Brevanto 1.0.0 on") != std::string::npos;
  })) << c->Stderr();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(data / "brevanto.log").find(" scan: ") != std::string::npos; }));
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_NE(lastLine(ReadFile(data / "brevanto.log")).find("shutting down"), std::string::npos);
}

// A start restores the start-at-login entry the setting asks for, and never removes one.
TEST_F(EntryPoint, StartRegistersStartAtLoginWhenTheSettingWantsIt) {
  const fs::path entry = home / ".config/autostart/brevanto.desktop";
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    fs::remove_all(data);
    fs::create_directories(data);
    std::ofstream(data / "config.json")
        << R"({"settings": {"roots": [], "autostart": )" << (wanted ? "true" : "false") << "}}";
    const int port = freeBase();
    auto c = start({"--background", "--port", std::to_string(port)}, wanted ? "on" : "off");
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(data / "brevanto.log").find("Brevanto 1.0.0 on") != std::string::npos;
    })) << c->Stderr();
    EXPECT_EQ(fs::exists(entry), wanted);
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(), 0);
  }
  EXPECT_NE(ReadFile(entry).find(BREVANTO_EXE), std::string::npos) << ReadFile(entry);
}

TEST_F(EntryPoint, ASignalDuringALongScanFreesThePortWithinSeconds) {
  // A home large enough that its first scan takes several seconds.
  constexpr int kFolders = 600;
  constexpr int kFilesEach = 250;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = tmp.AddDir("home/Documents/d" + std::to_string(d));
    for (int f = 0; f < kFilesEach; ++f) {
      std::ofstream(dir / ("note " + std::to_string(f) + ".txt")) << f;
    }
  }
  const int port = freeBase();
  const fs::path log = data / "brevanto.log";
  auto c = start({"--background", "--port", std::to_string(port)});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; }))
      << c->Stderr();
  ASSERT_TRUE(WaitFor([&] {
    auto status = testkit::Fetch(port, "GET", "/api/status");
    return status && status->body.find("\"scanning\":true") != std::string::npos;
  }));

  // The server stops first, within its three-second deadline, whatever the scan is doing.
  c->Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 4s));
  EXPECT_EQ(c->Wait(), 0);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(" shutting down"), std::string::npos) << text;
  // The walk was cut short or finished; either way nothing half-walked was stored.
  EXPECT_TRUE(text.find(" scan: stopped") != std::string::npos ||
              text.find(" scan: " + std::to_string(kFolders * kFilesEach) + " found") !=
                  std::string::npos)
      << text;
}

TEST_F(EntryPoint, BadFilesEndTheStartWithOneClearLineAndStayUntouched) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    const char* mentions;
  } cases[] = {
      {"config not json", "config.json", "{\"port\": 48", "config.json"},
      {"state not a database", "state.db", std::string(8192, 'z'), "migrate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    tmp.AddFile(fs::relative(data / c.file, tmp.Path()), c.content);
    auto child = start({"--background", "--port", std::to_string(freeBase())}, c.name);
    EXPECT_EQ(child->Wait(), 1);
    const std::string last = lastLine(child->Stderr());
    EXPECT_EQ(last.rfind("brevanto: ", 0), 0u) << child->Stderr();
    EXPECT_NE(last.find(c.mentions), std::string::npos) << last;
    EXPECT_NE(last.find(c.file), std::string::npos) << last;
    EXPECT_EQ(ReadFile(data / c.file), c.content);
    EXPECT_NE(ReadFile(data / "brevanto.log").find("fatal: "), std::string::npos);
  }
}

TEST_F(EntryPoint, AllTwelvePortsTakenIsFatal) {
  const int base = freeBase();
  std::vector<platform::Listener> taken;
  for (int i = 0; i < 12; ++i) taken.push_back(std::move(*platform::ListenTCP4(base + i)));
  auto c = start({"--background", "--port", std::to_string(base)});
  EXPECT_EQ(c->Wait(), 1);
  const std::string want = "listen tcp 0.0.0.0:" + std::to_string(base + 11) + ": bind: ";
  EXPECT_NE(ReadFile(data / "brevanto.log").find("fatal: " + want), std::string::npos);
  EXPECT_EQ(lastLine(c->Stderr()).rfind("brevanto: " + want, 0), 0u) << c->Stderr();
}

TEST_F(EntryPoint, SameVersionRunningMeansHandOverWithoutBinding) {
  testkit::TinyHTTPServer running([](const testkit::SeenRequest&) {
    return std::string(R"({"app":"brevanto","version":"1.0.0"})");
  });
  auto c = start({"--background", "--port", std::to_string(running.Port())});
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(c->Stdout(),
            "Brevanto is already running at http://127.0.0.1:" + std::to_string(running.Port()) +
                ". Open that address in your browser to see its dashboard.\n");
  EXPECT_EQ(ReadFile(data / "brevanto.log").find("Brevanto 1.0.0 on"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "state.db"));
  ASSERT_EQ(running.Seen().size(), 1u);
}

TEST_F(EntryPoint, SecondStartOfTheSameVersionLeavesAndQuitEndsTheFirst) {
  const int port = freeBase();
  const fs::path log = data / "brevanto.log";
  auto first = start({"--background", "--port", std::to_string(port)}, "first");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; }))
      << first->Stderr();
  auto ping = testkit::Fetch(port, "GET", "/local/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body,
            "{\"app\":\"brevanto\",\"home\":\"" + home.string() + "\",\"version\":\"1.0.0\"}\n");

  auto second = start({"--background", "--port", std::to_string(port)}, "second");
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Stdout(),
            "Brevanto is already running at http://127.0.0.1:" + std::to_string(port) + " (home " +
                home.string() + "). Open that address in your browser to see its dashboard.\n");
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("Brevanto 1.0.0 on"), text.rfind("Brevanto 1.0.0 on")) << text;
  EXPECT_TRUE(platform::ListenTCP4(port + 1).has_value());  // the second copy bound nothing

  auto quit = testkit::Fetch(port, "POST", "/local/quit",
                             "X-Brevanto: 1\r\nContent-Type: application/json\r\n", "{}");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(quit->body, "{\"ok\":true}\n");
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(lastLine(ReadFile(log)).find(" shutting down"), std::string::npos) << ReadFile(log);
  EXPECT_TRUE(platform::ListenTCP4(port).has_value());
}

// The dashboard's install copies the program into the install folder, and the shutdown that
// follows starts the installed copy, which takes over the same port.
TEST_F(EntryPoint, InstallFromTheDashboardRelaunchesTheInstalledCopy) {
  const int port = freeBase();
  // The relaunched copy has no options, so the port comes from config.json.
  fs::create_directories(data);
  std::ofstream(data / "config.json") << "{\"port\": " << port << "}";
  const fs::path log = data / "brevanto.log";
  const fs::path installed = home / ".local/share/brevanto/brevanto";
  auto quitAny = [&] { testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}"); };
  struct QuitAtEnd {
    std::function<void()> f;
    ~QuitAtEnd() { f(); }
  } quitAtEnd{quitAny};  // never leave the relaunched copy running

  auto first = start({"--background", "--port", std::to_string(port)});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; }))
      << first->Stderr();
  auto install = testkit::Fetch(port, "POST", "/local/install", "X-Brevanto: 1\r\n", "{}");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status, 200) << install->body;
  EXPECT_EQ(install->body, "{\"ok\":true}\n");
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_TRUE(fs::exists(installed));

  // The installed copy logs its own start line into the same data folder.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(log);
        return text.find("Brevanto 1.0.0 on") != text.rfind("Brevanto 1.0.0 on");
      },
      10s))
      << ReadFile(log);
  auto ping = testkit::Fetch(port, "GET", "/local/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(nlohmann::json::parse(ping->body, nullptr, false)["version"], "1.0.0");
  auto state = testkit::Fetch(port, "GET", "/local/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false)["exe"], installed.string());
  quitAny();
  EXPECT_TRUE(WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 5s));
}

// A start by hand from outside the install folder installs the program and hands over to the
// installed copy; when the copy fails, the program carries on in place.
TEST_F(EntryPoint, StartFromElsewhereInstallsAndHandsOverOrRunsInPlace) {
  const int port = freeBase();
  fs::create_directories(data);
  std::ofstream(data / "config.json") << "{\"port\": " << port << "}";
  const fs::path log = data / "brevanto.log";
  const fs::path installed = home / ".local/share/brevanto/brevanto";
  struct QuitAtEnd {
    int port;
    ~QuitAtEnd() { testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}"); }
  } quitAtEnd{port};  // never leave the installed copy running

  auto first = start({}, "first");
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(ReadFile(log).find("installed to " + installed.string()), std::string::npos)
      << ReadFile(log);
  EXPECT_EQ(first->Stdout(),
            "Brevanto installed itself in " + installed.parent_path().string() +
                " and now runs in the background, and it starts by itself when you log in.\n"
                "Open http://127.0.0.1:" +
                std::to_string(port) +
                " in your browser to see its dashboard.\n"
                "To stop it, choose Quit on the dashboard. To remove it, run: brevanto "
                "--uninstall\n");
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; }, 10s))
      << ReadFile(log);
  auto state = testkit::Fetch(port, "GET", "/local/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false)["exe"], installed.string());
  testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
  ASSERT_TRUE(WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 5s));

  // The install folder cannot be made: the program runs from where it is.
  auto inPlace = start({}, "in-place", {{"XDG_DATA_HOME", tmp.AddFile("not-a-folder").string()}});
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(log);
        return text.find("Brevanto 1.0.0 on") != text.rfind("Brevanto 1.0.0 on");
      },
      10s))
      << ReadFile(log) << inPlace->Stderr();
  EXPECT_NE(ReadFile(log).find("self-install failed, running in place: "), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return inPlace->Stdout().ends_with("Press Ctrl-C to stop.\n"); }));
  EXPECT_EQ(inPlace->Stdout().rfind("Brevanto couldn't install itself (mkdir ", 0), 0u)
      << inPlace->Stdout();
  EXPECT_NE(inPlace->Stdout().find("), so it runs from here.\nBrevanto is running at "
                                   "http://127.0.0.1:" +
                                   std::to_string(port) + ". The log is in " + log.string() +
                                   ".\nPress Ctrl-C to stop.\n"),
            std::string::npos)
      << inPlace->Stdout();
  state = testkit::Fetch(port, "GET", "/local/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false)["exe"], BREVANTO_EXE);
  testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
  EXPECT_EQ(inPlace->Wait(), 0);
}

TEST_F(EntryPoint, OlderVersionRunningIsAskedToQuitAndReplaced) {
  auto old = std::make_unique<testkit::TinyHTTPServer>(
      [](const testkit::SeenRequest&) {
        return std::string(R"({"app":"brevanto","version":"0.9.0"})");
      },
      freeBase());
  const int port = old->Port();
  std::atomic<bool> quitAsked{false};
  std::thread watcher([&] {
    WaitFor(
        [&] {
          for (const auto& r : old->Seen()) {
            if (r.path == "/local/quit") return true;
          }
          return false;
        },
        std::chrono::seconds(10));
    quitAsked = true;
    old->Stop();
  });
  auto c = start({"--background", "--port", std::to_string(port)});
  const fs::path log = data / "brevanto.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; },
                      std::chrono::seconds(15)))
      << port << ReadFile(log);
  watcher.join();
  EXPECT_TRUE(quitAsked);
  EXPECT_NE(ReadFile(log).find("replacing running 0.9.0 with 1.0.0"), std::string::npos);
  EXPECT_NE(ReadFile(log).find("on http://127.0.0.1:" + std::to_string(port) + " "),
            std::string::npos)
      << port << ReadFile(log);
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait(), 0);
}

// With a home folder reached through a link (/home leading to /var/home), the installed copy
// still knows it is the installed one: one install, one hand-over, and the port answers.
// Installing again leaves the identical copy alone, and uninstalling removes what installing put
// in place but never the data folder.
TEST_F(EntryPoint, AHomeThroughALinkInstallsOnceServesAndUninstalls) {
  const fs::path realHome = tmp.AddDir("var/home/ann");
  const fs::path linked = tmp / "home-link";
  fs::create_symlink(tmp / "var/home", linked);
  const int port = freeBase();
  const std::map<std::string, std::string> viaLink{{"HOME", (linked / "ann").string()}};
  const fs::path linkData = linked / "ann/.config/Brevanto";
  fs::create_directories(linkData);
  std::ofstream(linkData / "config.json") << "{\"port\": " << port << "}";
  const fs::path log = linkData / "brevanto.log";
  const fs::path installed = linked / "ann/.local/share/brevanto/brevanto";
  struct QuitAtEnd {
    int port;
    ~QuitAtEnd() { testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}"); }
  } quitAtEnd{port};
  auto count = [&](const std::string& text) {
    const std::string all = ReadFile(log);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };

  auto first = start({}, "first", viaLink);
  EXPECT_EQ(first->Wait(), 0);
  ASSERT_TRUE(WaitFor([&] { return testkit::Fetch(port, "GET", "/local/ping").has_value(); }, 10s))
      << ReadFile(log);
  EXPECT_EQ(count("installed to "), 1u) << ReadFile(log);
  EXPECT_EQ(count("Brevanto 1.0.0 on "), 1u) << ReadFile(log);
  EXPECT_NE(first->Stdout().find("Open http://127.0.0.1:" + std::to_string(port) + " in your"),
            std::string::npos)
      << first->Stdout();
  struct stat before {};
  ASSERT_EQ(stat(installed.c_str(), &before), 0);

  // While it runs, uninstalling is refused.
  auto refused = start({"--uninstall"}, "refused", viaLink);
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_EQ(refused->Stderr(), "Brevanto is running at http://127.0.0.1:" + std::to_string(port) +
                                   ". Quit it first (Quit on its dashboard), then run brevanto "
                                   "--uninstall again.\n");
  EXPECT_TRUE(fs::exists(installed));

  testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
  ASSERT_TRUE(WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 5s));

  // A second start by hand finds the same program installed and hands over without copying.
  auto second = start({}, "second", viaLink);
  EXPECT_EQ(second->Wait(), 0);
  ASSERT_TRUE(WaitFor([&] { return count("Brevanto 1.0.0 on ") == 2; }, 10s)) << ReadFile(log);
  struct stat after {};
  ASSERT_EQ(stat(installed.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the identical installed copy was written again";
  testkit::Fetch(port, "POST", "/local/quit", "X-Brevanto: 1\r\n", "{}");
  ASSERT_TRUE(WaitFor([&] { return platform::ListenTCP4(port).has_value(); }, 5s));

  const std::string menu = ReadFile(linked / "ann/.local/share/applications/brevanto.desktop");
  EXPECT_NE(menu.find("\nIcon=brevanto\n"), std::string::npos) << menu;
  EXPECT_TRUE(fs::exists(linked / "ann/.local/share/icons/hicolor/512x512/apps/brevanto.png"));
  auto removed = start({"--uninstall"}, "uninstall", viaLink);
  EXPECT_EQ(removed->Wait(), 0) << removed->Stderr();
  const std::string share = (linked / "ann/.local/share").string();
  EXPECT_EQ(removed->Stdout(),
            "Brevanto is uninstalled. Removed:\n"
            "  " +
                (linked / "ann/.config/autostart/brevanto.desktop").string() +
                "\n"
                "  " +
                share +
                "/applications/brevanto.desktop\n"
                "  " +
                share +
                "/icons/hicolor/192x192/apps/brevanto.png\n"
                "  " +
                share +
                "/icons/hicolor/512x512/apps/brevanto.png\n"
                "  " +
                share +
                "/brevanto/brevanto\n"
                "Your settings and Brevanto's records are kept in " +
                linkData.string() +
                ".\n"
                "To remove them too, run: rm -r '" +
                linkData.string() + "'\n");
  EXPECT_FALSE(fs::exists(realHome / ".local/share/brevanto"));
  EXPECT_TRUE(fs::exists(realHome / ".config/Brevanto/state.db"));
}

// The configured port is taken (by another account, say): the agent serves on the next one, and
// both the log and the dashboard's state say so, since phones paired before must pair again.
TEST_F(EntryPoint, AMovedPortIsNamedInTheLogAndTheState) {
  const int base = freeBase();
  auto taken = platform::ListenTCP4(base);
  ASSERT_TRUE(taken);
  auto c = start({"--background", "--port", std::to_string(base)});
  const fs::path log = data / "brevanto.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Brevanto 1.0.0 on") != std::string::npos; }))
      << c->Stderr();
  EXPECT_NE(ReadFile(log).find(" http: port " + std::to_string(base) + " is taken; serving on " +
                               std::to_string(base + 1) + "\n"),
            std::string::npos)
      << ReadFile(log);
  auto state = testkit::Fetch(base + 1, "GET", "/local/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false)["port_moved_from"], base);
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0);

  // Next time the saved port is free, and nothing has moved.
  auto again = start({"--background"}, "again");
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFile(log);
    return text.find("Brevanto 1.0.0 on") != text.rfind("Brevanto 1.0.0 on");
  })) << again->Stderr();
  state = testkit::Fetch(base + 1, "GET", "/local/state");
  ASSERT_TRUE(state);
  EXPECT_FALSE(nlohmann::json::parse(state->body, nullptr, false).contains("port_moved_from"));
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

// "Empty Bin" in a demo sends the files to the demo folder's own trash, never the account's.
TEST_F(EntryPoint, ADemoEmptiesItsBinIntoItsOwnTrash) {
  const int port = freeBase();
  tmp.AddFile("demo/Downloads/old-invoice.pdf", "pdf");
  auto c = start({"--demo", "demo", "--port", std::to_string(port)});
  const std::string post = "X-Brevanto: 1\r\nContent-Type: application/json\r\n";
  nlohmann::json items;
  ASSERT_TRUE(WaitFor([&] {
    auto q = testkit::Fetch(port, "GET", "/api/queue?deck=all&n=5");
    if (!q) return false;
    items = nlohmann::json::parse(q->body, nullptr, false)["items"];
    return items.is_array() && !items.empty();
  })) << c->Stderr();
  auto decided = testkit::Fetch(port, "POST", "/api/decide", post,
                                nlohmann::json{{"id", items[0]["id"]}, {"action", "bin"}}.dump());
  ASSERT_TRUE(decided);
  ASSERT_EQ(decided->status, 200) << decided->body;
  auto emptied = testkit::Fetch(port, "POST", "/api/bin/empty", post, "{}");
  ASSERT_TRUE(emptied);
  ASSERT_EQ(emptied->status, 200) << emptied->body;
  EXPECT_EQ(ReadFile(tmp / "demo/.local/share/Trash/files/old-invoice.pdf"), "pdf");
  EXPECT_FALSE(fs::exists(home / ".local/share/Trash"));
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait(), 0);
}

// A demo start finds a copy on its port: the same demo is handed over to, and says where it runs;
// a demo of another folder runs beside it and says so.
TEST_F(EntryPoint, ADemoSaysWhereTheRunningCopyIsOrRunsBesideAnotherHome) {
  const int port = freeBase();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  tmp.AddDir("demo-a");
  tmp.AddDir("demo-b");
  auto a = start({"--demo", "demo-a", "--port", std::to_string(port)}, "a");
  ASSERT_TRUE(WaitFor([&] { return a->Stdout().ends_with("Press Ctrl-C to stop.\n"); }))
      << a->Stderr();

  auto again = start({"--demo", "demo-a", "--port", std::to_string(port)}, "again");
  EXPECT_EQ(again->Wait(), 0);
  EXPECT_EQ(again->Stdout(), "Brevanto is already running at " + url + " (home " +
                                 (tmp / "demo-a").string() +
                                 "). Open that address in your browser to see its dashboard.\n");

  auto b = start({"--demo", "demo-b", "--port", std::to_string(port)}, "b");
  ASSERT_TRUE(WaitFor([&] { return b->Stdout().ends_with("Press Ctrl-C to stop.\n"); }))
      << b->Stderr();
  const std::string beside = "Another Brevanto is running at " + url + " for the home folder " +
                             (tmp / "demo-a").string() +
                             ", so this demo runs beside it on the next free port.\n"
                             "Brevanto 1.0.0 demo: http://127.0.0.1:" +
                             std::to_string(port + 1) + "  (phone page ";
  EXPECT_EQ(b->Stdout().substr(0, beside.size()), beside) << b->Stdout();
  auto ping = testkit::Fetch(port + 1, "GET", "/local/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(nlohmann::json::parse(ping->body, nullptr, false)["home"], (tmp / "demo-b").string());
  b->Signal(SIGINT);
  a->Signal(SIGINT);
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(a->Wait(), 0);
}

}  // namespace
}  // namespace brevanto
