// The entry point: one start of the executable becomes exactly one running agent per user.
#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "agent/agent.h"
#include "app/logging.h"
#include "app/options.h"
#include "app/single_instance.h"
#include "base/fatal.h"
#include "base/log.h"
#include "cloud/cloud_client.h"
#include "cloud/relay.h"
#include "config/config.h"
#include "platform/install.h"
#include "platform/lan.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "previews/render_worker.h"
#include "web/desktop_api.h"
#include "web/lan_pairing.h"
#include "web/phone_api.h"
#include "web/relayed.h"
#include "web/routes.h"
#include "web/server.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = "1.0.0";
constexpr auto kShutdownDeadline = std::chrono::seconds(3);
constexpr auto kHeaderReadTimeout = std::chrono::seconds(10);

void openDashboard(const std::string& url) {
  if (auto r = platform::SystemShell()->OpenURL(url); !r) Log("open {}: {}", url, r.error().text);
}

// The demo's way to pair a phone without a desktop browser. The link holds the LAN token, so it
// goes to the person at the terminal only, never to the log.
void printPairingLink(const ConfigData& snap) {
  const std::vector<platform::Address> addresses = platform::LANAddresses();
  if (addresses.empty()) {
    std::printf("No Wi-Fi or home network address found, so no phone can pair on this network.\n");
    return;
  }
  const platform::Address& first = addresses.front();
  const std::string url = web::lanPairingURL(first.ip, snap.port, snap.lanToken);
  std::printf("Pair a phone on the same network (%s): open %s on it\n", first.label.c_str(),
              url.c_str());
  std::fputs(web::terminalQR(url, platform::StdoutTakesColours()).c_str(), stdout);
}

// "--pair": the links and codes of every LAN address, then exit. Nothing is bound, pinged,
// installed or scanned, and the log is left alone (a running copy may be writing it); only
// config.json is made or completed, as at every start, so the token exists.
int printPairing(const ConfigData& snap) {
  const std::string text = web::pairingText(platform::LANAddresses(), snap.port, snap.lanToken,
                                            platform::StdoutTakesColours());
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    Fatal(std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  const ParsedOptions parsed = ParseOptions(args);
  if (parsed.outcome == ParsedOptions::Outcome::Help) {
    std::fputs(UsageText().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), UsageText().c_str());
    return 2;
  }
  const Options& opt = parsed.options;
  if (opt.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }

  // Every thread started from here on inherits the blocked quit signals; only the watcher below
  // receives them.
  platform::BlockQuitSignals();
  LogToStderr();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto home = platform::HomeDir();
  if (!home) Fatal(home.error().text);
  fs::path dataDir;
  if (!opt.demo.empty()) {
    std::error_code ec;
    *home = fs::absolute(opt.demo, ec);
    if (ec) Fatal("demo folder " + opt.demo + ": " + ec.message());
    dataDir = *home / ".brevanto-data";
    if (auto made = platform::MakeDirs(dataDir, 0700); !made) Fatal(made.error().text);
  } else {
    auto dir = DataDir();
    if (!dir) Fatal(dir.error().text);
    dataDir = *dir;
  }

  if (!opt.pair) SetupLog(dataDir);

  auto loaded = LoadConfig(dataDir, *home);
  if (!loaded) Fatal(loaded.error().text);
  std::shared_ptr<Config> cfg = *loaded;
  cfg->ChangeInMemory([&](ConfigData& d) {
    if (opt.port != 0) d.port = opt.port;
    d.demo = !opt.demo.empty();
  });
  if (opt.pair) return printPairing(cfg->Snapshot());

  // Another copy on the port: hand over to it unless this one is newer.
  if (auto running = Ping(cfg->Snapshot().port)) {
    if (!Newer(kVersion, *running)) {
      if (!opt.background && cfg->BrowserAllowed()) openDashboard(DashURL(cfg->Snapshot().port));
      return 0;
    }
    Log("replacing running {} with {}", *running, kVersion);
    QuitRunning(cfg->Snapshot().port);
  }

  // Started by hand from somewhere else (a download, a build): put the program in its place and
  // hand over to the installed copy before binding anything. A start at login already runs the
  // installed copy, and a demo never touches the real install folder.
  if (opt.demo.empty() && !opt.background && platform::InstallLocation().outside) {
    if (auto installed = platform::SelfInstall(); !installed) {
      Log("self-install failed, running in place: {}", installed.error().text);
    } else {
      Log("installed to {}", installed->string());
      if (platform::Relaunch(installed->string())) {
        curl_global_cleanup();
        return 0;
      }
    }
  }

  auto listener = Listen(*cfg);
  if (!listener) Fatal(listener.error().text);

  // The cloud service is the one config.json or BREVANTO_CLOUD names, else the default.
  auto built =
      Agent::New(cfg, kVersion, AgentParts{.cloud = std::make_shared<CloudClient>(cfg, kVersion)});
  if (!built) Fatal(built.error().text);
  std::unique_ptr<Agent> agent = std::move(*built);

  // Restores a start-at-login entry that has gone missing; an entry the user's setting no longer
  // wants is removed only when the setting changes.
  if (opt.demo.empty() && cfg->Snapshot().settings.autostart && !platform::AutostartEnabled()) {
    if (auto set = platform::SetAutostart(true); !set) Log("autostart: {}", set.error().text);
  }

  web::Server::Options serverOptions;
  serverOptions.headerTimeout = kHeaderReadTimeout;
  serverOptions.onServeError = [](const Error& e) { Log("http: {}", e.text); };
  serverOptions.admit = web::BuildAdmission(cfg);
  // Built once: the router serves it on HTTP, and the relay is handed the same table.
  const web::Handler phoneRoutes = web::PhoneMux(web::PhoneDepsOf(*agent));
  // Attached before anything can link or unlink; the agent starts it with its loop and stops it
  // first, before the store closes.
  agent->AttachRelay(std::make_unique<Relay>(cfg, kVersion, web::RelayedPhoneAPI(phoneRoutes),
                                             [a = agent.get()] { a->ForgetLink(); }));
  web::Server server(web::BuildRouter(cfg, phoneRoutes, web::localMux(web::LocalDepsOf(*agent))),
                     serverOptions);
  if (auto serving = server.Start(std::move(*listener)); !serving) {
    Fatal("http: " + serving.error().text);
  }

  const ConfigData snap = cfg->Snapshot();
  const std::string dash = DashURL(snap.port);
  Log("Brevanto {} on {} (home {})", kVersion, dash, snap.home.string());

  if ((opt.open || (!opt.background && opt.demo.empty())) && cfg->BrowserAllowed()) {
    openDashboard(dash);
  }
  if (!opt.demo.empty()) {
    std::printf("Brevanto %s demo: %s  (phone page %s/m)\n", kVersion, dash.c_str(), dash.c_str());
    printPairingLink(snap);
    std::fflush(stdout);
  }

  agent->Start();
  {
    platform::QuitSignalWatcher signals([&agent] { agent->RequestQuit(); });
    agent->Quit().Wait();
  }

  // The server goes first, so the port is free within its deadline even while a scan is
  // running; the agent then stops the scan between two folders.
  Log("shutting down");
  if (auto stopped = server.Shutdown(kShutdownDeadline); !stopped) {
    Log("http: {}", stopped.error().text);
  }
  agent->Stop();
  if (auto closed = agent->Close(); !closed) Log("store: {}", closed.error().text);
  // After an install from the dashboard: the installed copy starts once the port is free and the
  // database closed, so the two copies never overlap.
  if (const std::string relaunch = agent->RelaunchPath(); !relaunch.empty()) {
    if (auto started = platform::Relaunch(relaunch); !started) {
      Log("relaunch: {}", started.error().text);
    }
  }
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace brevanto

int main(int argc, char** argv) {
  // A render worker started by the thumbnail cache; never an option for people.
  if (argc == 2 && argv[1] == brevanto::kRenderWorkerOption) return brevanto::RenderWorkerMain();
  std::vector<std::string> args(argv + 1, argv + argc);
  return brevanto::run(args);
}
