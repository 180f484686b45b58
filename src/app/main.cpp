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
#include "app/terminal.h"
#include "app/web_deps.h"
#include "base/fatal.h"
#include "base/log.h"
#include "cloud/cloud_client.h"
#include "cloud/relay.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/install.h"
#include "platform/lan.h"
#include "platform/path_utf8.h"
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
// How long a start by hand waits for the installed copy it started to answer, and how often it
// looks.
constexpr auto kInstalledWait = std::chrono::seconds(10);
constexpr auto kInstalledWaitStep = std::chrono::milliseconds(200);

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
  const std::string url = web::LANPairingURL(first.ip, snap.port, snap.lanToken);
  std::printf("Pair a phone on the same network (%s): open %s on it\n", first.label.c_str(),
              url.c_str());
  std::fputs(web::TerminalQR(url, platform::StdoutTakesColours()).c_str(), stdout);
}

// "--pair": the links and codes of every LAN address, then exit. Nothing is bound, pinged,
// installed or scanned, and the log is left alone (a running copy may be writing it); only
// config.json is made or completed, as at every start, so the token exists.
int printPairing(const ConfigData& snap) {
  const std::string text = web::PairingText(platform::LANAddresses(), snap.port, snap.lanToken,
                                            platform::StdoutTakesColours());
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    fatal(std::string("standard output: ") + std::strerror(errno));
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
  if (opt.uninstall && !opt.demo.empty()) {
    std::fprintf(stderr, "A demo is never installed, so there is nothing to uninstall for it.\n");
    return 2;
  }
  // The demo's folder is the home folder: one that is not there is a mistyped name, and making it
  // would start an empty demo somewhere unexpected.
  if (!opt.demo.empty()) {
    std::error_code ec;
    const auto kind = fs::status(opt.demo, ec).type();
    if (kind == fs::file_type::not_found) {
      std::fprintf(stderr, "The demo folder %s doesn't exist. Make it first, or run make demo.\n",
                   opt.demo.c_str());
      return 2;
    }
    if (kind != fs::file_type::directory) {
      std::fprintf(stderr, "The demo folder %s isn't a folder.\n", opt.demo.c_str());
      return 2;
    }
  }

  // Every thread started from here on inherits the blocked quit signals; only the watcher below
  // receives them.
  platform::BlockQuitSignals();
  LogToStderr();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto home = platform::HomeDir();
  if (!home) fatal(home.error().text);
  if (opt.uninstall) return RunUninstall(*home);
  fs::path dataDir;
  if (!opt.demo.empty()) {
    std::error_code ec;
    *home = fs::absolute(opt.demo, ec);
    if (ec) fatal("demo folder " + opt.demo + ": " + ec.message());
    dataDir = *home / ".brevanto-data";
    if (auto made = platform::MakeDirs(dataDir, platform::Access::Private); !made)
      fatal(made.error().text);
  } else {
    auto dir = DataDir();
    if (!dir) fatal(dir.error().text);
    dataDir = *dir;
  }

  if (!opt.pair) {
    // The program runs on without its log file; the lines then go to standard error.
    if (auto opened = setupLog(dataDir); !opened) {
      Log("log: {}; logging to standard error", opened.error().text);
    }
  }

  auto loaded = LoadConfig(dataDir, *home);
  if (!loaded) fatal(loaded.error().text);
  std::shared_ptr<Config> cfg = *loaded;
  cfg->ChangeInMemory([&](ConfigData& d) {
    if (opt.port != 0) d.port = opt.port;
    d.demo = !opt.demo.empty();
  });
  if (opt.pair) return printPairing(cfg->Snapshot());

  // Another copy on the port: hand over to it unless this one is newer, or, for a demo, run
  // beside a copy that serves another home folder.
  const fs::path logPath = dataDir / "brevanto.log";
  if (auto running = ping(cfg->Snapshot().port)) {
    const std::string url = dashURL(cfg->Snapshot().port);
    const bool otherHome = !running->home.empty() && running->home != home->string();
    if (!opt.demo.empty() && otherHome) {
      Log("another copy serves {} on {}", running->home, url);
      std::fputs(BesideAnotherCopyText(url, running->home).c_str(), stdout);
    } else if (!newer(kVersion, running->version)) {
      const bool open = !opt.background && cfg->BrowserAllowed();
      if (open) openDashboard(url);
      std::fputs(AlreadyRunningText(url, running->home, open).c_str(), stdout);
      return 0;
    } else {
      Log("replacing running {} with {}", running->version, kVersion);
      quitRunning(cfg->Snapshot().port);
    }
  }

  // Started by hand from somewhere else (a download, a build): put the program in its place and
  // hand over to the installed copy before binding anything. A start at login already runs the
  // installed copy, and a demo never touches the real install folder.
  if (opt.demo.empty() && !opt.background && platform::InstallLocation().outside) {
    if (auto installed = platform::InstallProgram(); !installed) {
      Log("self-install failed, running in place: {}", installed.error().text);
      std::printf("Brevanto couldn't install itself (%s), so it runs from here.\n",
                  installed.error().text.c_str());
    } else if (installed->running) {
      // The installed program is this one under another name: starting it again would only
      // come back here.
      Log("already installed at {}", platform::PathToUTF8(installed->program));
    } else {
      Log("installed to {}", platform::PathToUTF8(installed->program));
      if (platform::Relaunch(platform::PathToUTF8(installed->program))) {
        const ConfigData snap = cfg->Snapshot();
        // The installed copy binds its port in a moment; the address it answers at is the one to
        // give.
        int port = 0;
        const auto deadline = std::chrono::steady_clock::now() + kInstalledWait;
        while (port == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kInstalledWaitStep);
          port = FindCopyOf(snap.port, home->string());
        }
        std::fputs(InstalledText(installed->program.parent_path(), port ? dashURL(port) : "",
                                 cfg->BrowserAllowed(), snap.settings.autostart, logPath)
                       .c_str(),
                   stdout);
        curl_global_cleanup();
        return 0;
      }
    }
  }

  const int wantedPort = cfg->Snapshot().port;
  auto listener = listen(*cfg);
  if (!listener) fatal(listener.error().text);

  // The cloud service is the one config.json or BREVANTO_CLOUD names, else the default.
  auto built =
      Agent::New(cfg, kVersion, AgentParts{.cloud = std::make_shared<CloudClient>(cfg, kVersion)});
  if (!built) fatal(built.error().text);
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
  const web::Handler phoneRoutes = web::phoneMux(PhoneDepsOf(*agent));
  // Attached before anything can link or unlink; the agent starts it with its loop and stops it
  // first, before the store closes.
  agent->AttachRelay(std::make_unique<Relay>(cfg, kVersion, web::RelayedPhoneAPI(phoneRoutes),
                                             [a = agent.get()] { a->forgetLink(); }));
  web::LocalDeps localDeps = LocalDepsOf(*agent);
  if (listener->Port() != wantedPort) localDeps.portMovedFrom = wantedPort;
  web::Server server(web::BuildRouter(cfg, phoneRoutes, web::localMux(std::move(localDeps))),
                     serverOptions);
  if (auto serving = server.Start(std::move(*listener)); !serving) {
    fatal("http: " + serving.error().text);
  }

  const ConfigData snap = cfg->Snapshot();
  const std::string dash = dashURL(snap.port);
  Log("Brevanto {} on {} (home {})", kVersion, dash, snap.home.string());

  if ((opt.open || (!opt.background && opt.demo.empty())) && cfg->BrowserAllowed()) {
    openDashboard(dash);
  }
  if (!opt.demo.empty()) {
    std::printf("Brevanto %s demo: %s  (phone page %s/m)\n", kVersion, dash.c_str(), dash.c_str());
    printPairingLink(snap);
    std::fputs(DemoFooterText(logPath).c_str(), stdout);
    std::fflush(stdout);
  } else if (!opt.background) {
    std::fputs(RunningHereText(dash, logPath).c_str(), stdout);
    std::fflush(stdout);
  }

  agent->Start();
  {
    platform::QuitSignalWatcher signals([&agent] { agent->requestQuit(); });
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
  CloseLog();
  return 0;
}

}  // namespace
}  // namespace brevanto

int main(int argc, char** argv) {
  std::vector<std::string> args = brevanto::platform::ProgramArguments(argc, argv);
  // A render worker started by the thumbnail cache; never an option for people.
  if (args.size() == 1 && args[0] == brevanto::kRenderWorkerOption) {
    return brevanto::RenderWorkerMain();
  }
  brevanto::platform::UseParentConsole();
  return brevanto::run(args);
}
