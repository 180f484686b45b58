#include "web/desktop_api.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sleep.h"
#include "discovery/scanner.h"
#include "files/paths.h"
#include "platform/install.h"
#include "platform/platform.h"
#include "previews/qr.h"
#include "web/json_io.h"
#include "web/lan_pairing.h"
#include "web/phone_api.h"
#include "web/router.h"

namespace brevanto::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t kMinLargeMB = 10;

// Quits a moment after the answer has been sent, so the caller gets {"ok":true} rather than a
// closed connection. Only the first request starts the timer.
class DelayedQuit {
 public:
  explicit DelayedQuit(std::function<void()> quit) : quit_(std::move(quit)) {}

  void Start(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    thread_ = std::jthread([this, delay](std::stop_token stop) {
      GuardThread("quit timer", [&] {
        if (SleepUntil(stop, std::chrono::steady_clock::now() + delay)) quit_();
      });
    });
  }

 private:
  std::function<void()> quit_;
  std::mutex mu_;
  std::jthread thread_;  // last: joined before the rest is destroyed
};

Response ok() { return jsonOut(json{{"ok", true}}); }

// The settings the dashboard sent. A missing key (or null) keeps its empty value; a key of the
// wrong type makes the whole body unreadable.
std::optional<Settings> decodeSettings(const json& body) {
  if (!body.is_object()) return std::nullopt;
  Settings s;
  // False when the key holds something other than a boolean.
  auto flag = [&](const char* key, bool& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (const auto it = body.find("roots"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& r : *it) {
      if (!r.is_string()) return std::nullopt;
      s.roots.push_back(r.get<std::string>());
    }
  }
  if (const auto it = body.find("daily_time"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    s.dailyTime = it->get<std::string>();
  }
  if (const auto it = body.find("large_mb"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // Beyond int64 it would wrap round to a negative number.
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) return std::nullopt;
    s.largeMB = it->get<int64_t>();
  }
  const bool flagsGood = flag("daily_nudge", s.dailyNudge) && flag("autostart", s.autostart) &&
                         flag("ai_snippets", s.aiSnippets) && flag("include_code", s.includeCode) &&
                         flag("desktop_alert", s.desktopAlert);
  if (!flagsGood) return std::nullopt;
  return s;
}

// The scan follows a root that is a link, so the folder it lands in must be inside the home
// folder too, not only the name that was given.
bool resolvesWithin(const fs::path& path, const fs::path& home) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path realHome = fs::canonical(home, ec);
  return within(real, ec ? home : realHome);
}

std::string joinRoots(const std::vector<std::string>& roots) {
  std::string out;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) out += '|';
    out += roots[i];
  }
  return out;
}

// "GET /local/state".
Response localState(const LocalDeps& deps) {
  auto status = deps.status();
  if (!status) return jsonErr(500, status.error().text);
  const ConfigData snap = deps.cfg->Snapshot();
  ordered_json out;
  out["status"] = std::move(*status);
  out["settings"] = SettingsJSON(snap.settings);
  out["home"] = snap.home.string();
  out["bin"] = snap.BinDir().string();
  out["link"] = LinkStateJSON(deps.link());
  out["account"] = snap.account;
  out["cloud"] = snap.cloud;
  out["autostart"] = platform::AutostartEnabled();
  out["exe"] = platform::InstallLocation().program;
  out["needs_move"] = false;
  out["latest"] = deps.latest();
  out["onboarded"] = snap.onboarded;
  if (deps.portMovedFrom != 0) out["port_moved_from"] = deps.portMovedFrom;
  return jsonOut(out);
}

// "POST /local/settings": every check passes before anything is saved.
Response localSettings(const LocalDeps& deps, const Request& req) {
  auto body = readJSON(req);
  if (!body) return jsonErr(400, "bad request");
  auto wanted = decodeSettings(*body);
  if (!wanted) return jsonErr(400, "bad request");
  Settings s = std::move(*wanted);

  int hour = 0;
  int minute = 0;
  if (!parseHHMM(s.dailyTime, hour, minute)) {
    return jsonErr(400, "daily time must look like 19:00");
  }

  const ConfigData before = deps.cfg->Snapshot();
  for (std::string& root : s.roots) {
    const std::string path = expandRoot(root, before.home);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return jsonErr(400, "not a folder: " + path);
    if (!within(path, before.home) || !resolvesWithin(path, before.home)) {
      return jsonErr(400, "folders must be inside your home folder: " + path);
    }
    root = cleanPath(path);
  }
  if (s.largeMB < kMinLargeMB) s.largeMB = kMinLargeMB;

  const bool autostart = s.autostart;
  const bool rootsChanged = joinRoots(before.settings.roots) != joinRoots(s.roots);
  if (auto saved = deps.cfg->Update([&](ConfigData& d) { d.settings = s; }); !saved) {
    return jsonErr(500, saved.error().text);
  }

  // Demo mode keeps the wish but never registers anything with the system.
  std::string warning;
  if (!before.demo && autostart != platform::AutostartEnabled()) {
    if (auto set = platform::SetAutostart(autostart); !set) {
      warning = "Start at login: " + set.error().text;
    }
  }
  if (rootsChanged) deps.rescan();
  return jsonOut(json{{"ok", true}, {"warning", warning}});
}

// "GET /local/lan". The answer holds the token; it goes to the local browser only.
Response localLAN(const LocalDeps& deps) {
  const ConfigData snap = deps.cfg->Snapshot();
  return jsonOut(lanAnswer(deps.lanAddresses(), snap.port, snap.lanToken));
}

// "POST /local/lan/reset": the guards read the token afresh on every request, so phones paired
// with the old one are locked out from the next request on, even when the save fails.
Response localLANReset(const LocalDeps& deps) {
  const std::string token = RandomToken(24);
  if (auto saved = deps.cfg->Update([&](ConfigData& d) { d.lanToken = token; }); !saved) {
    Log("lan reset: {}", saved.error().text);
  }
  return ok();
}

// "POST /local/reveal-bin".
Response localRevealBin(const LocalDeps& deps) {
  const fs::path bin = deps.cfg->BinDir();
  if (auto made = platform::MakePrivateDir(bin); !made) Log("reveal bin: {}", made.error().text);
  if (auto shown = deps.shell->Reveal(bin.string()); !shown) {
    Log("reveal bin: {}", shown.error().text);
  }
  return ok();
}

// "POST /local/install": copies the program into place, then quits so that the entry point starts
// the installed copy once the port is free. A demo run never installs: its home folder is a
// sandbox, and the install folder is the real user's.
Response localInstall(const LocalDeps& deps, DelayedQuit& quit) {
  if (deps.cfg->Snapshot().demo) return jsonErr(409, "not available in demo mode");
  auto installed = platform::SelfInstall();
  if (!installed) return jsonErr(500, installed.error().text);
  deps.setRelaunchPath(installed->string());
  quit.Start(std::chrono::milliseconds(500));
  return ok();
}

// "POST /local/onboarded".
Response localOnboarded(const LocalDeps& deps) {
  if (auto saved = deps.cfg->Update([](ConfigData& d) { d.onboarded = true; }); !saved) {
    Log("onboarded: {}", saved.error().text);
  }
  return ok();
}

// "POST /local/link": starts linking and opens the service's verify page in the browser, when
// the page is one the service may send the user to.
Response localLink(const LocalDeps& deps, const Request& req) {
  auto started = deps.startLink(req.stop);
  if (!started) return jsonErr(502, "Couldn't reach Brevanto's service: " + started.error().text);
  if (deps.cfg->BrowserAllowed() && isLinkPage(started->verifyURL, deps.cfg->Snapshot().cloud)) {
    if (auto opened = deps.shell->OpenURL(started->verifyURL); !opened) {
      Log("link: {}", opened.error().text);
    }
  }
  return jsonOut(LinkStateJSON(*started));
}

// "POST /local/unlink": the link is forgotten whatever the service says, so there is nothing to
// report.
Response localUnlink(const LocalDeps& deps, const Request& req) {
  deps.unlink(req.stop);
  return ok();
}

// "POST /local/pair": a pairing link from the service for a phone away from home. A service that
// no longer knows the device ends the link here too.
Response localPair(const LocalDeps& deps, const Request& req) {
  auto pair = deps.pairCode(req.stop);
  if (!pair) {
    if (pair.error().code == Errc::DeviceNotAuthorised) deps.forgetLink();
    return jsonErr(502, pair.error().text);
  }
  return jsonOut(
      json{{"url", pair->url}, {"expires", pair->expires}, {"qr", qrDataURI(pair->url)}});
}

// "POST /local/quit": answers at once and quits 300 ms later.
Response localQuit(DelayedQuit& quit) {
  quit.Start(std::chrono::milliseconds(300));
  return ok();
}

}  // namespace

Response localPing(const std::string& version, const std::string& home) {
  json out{{"app", "brevanto"}, {"version", version}};
  if (!home.empty()) out["home"] = home;
  return jsonOut(out);
}

ordered_json LinkStateJSON(const LinkState& link) {
  ordered_json j;
  j["status"] = link.status;
  if (!link.verifyURL.empty()) j["verify_url"] = link.verifyURL;
  if (!link.userCode.empty()) j["user_code"] = link.userCode;
  if (!link.error.empty()) j["error"] = link.error;
  return j;
}

bool isLinkPage(const std::string& verifyURL, const std::string& cloudBase) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const auto page = boost::urls::parse_uri(verifyURL);
  if (!page || page->path() != "/link" || page->encoded_host().empty() || page->has_userinfo()) {
    return false;
  }
  if (lower(page->scheme()) == "https") return true;
  const auto base = boost::urls::parse_uri(cloudBase);
  return base && lower(base->scheme()) == lower(page->scheme()) &&
         base->encoded_host_and_port() == page->encoded_host_and_port();
}

std::string expandRoot(const std::string& root, const fs::path& home) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = root.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  std::string path = root.substr(first, root.find_last_not_of(kSpace) - first + 1);
  if (path.front() != '~') return path;
  std::string_view rest = std::string_view(path).substr(1);
  if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  // Joined as text: "~/Documents" must not make "/Documents" replace the home folder.
  return cleanPath(home.string() + "/" + std::string(rest));
}

Handler localMux(LocalDeps deps) {
  auto quit = std::make_shared<DelayedQuit>(deps.requestQuit);
  auto d = std::make_shared<const LocalDeps>(std::move(deps));
  auto router = std::make_shared<Router>();
  router->Handle("GET /local/ping", [d](const Request&) {
    return localPing(d->version, d->cfg ? d->cfg->Snapshot().home.string() : std::string());
  });
  router->Handle("GET /local/state", [d](const Request&) { return localState(*d); });
  router->Handle("POST /local/settings",
                 [d](const Request& req) { return localSettings(*d, req); });
  router->Handle("GET /local/lan", [d](const Request&) { return localLAN(*d); });
  router->Handle("POST /local/lan/reset", [d](const Request&) { return localLANReset(*d); });
  router->Handle("POST /local/reveal-bin", [d](const Request&) { return localRevealBin(*d); });
  router->Handle("POST /local/install",
                 [d, quit](const Request&) { return localInstall(*d, *quit); });
  router->Handle("POST /local/link", [d](const Request& req) { return localLink(*d, req); });
  router->Handle("POST /local/unlink", [d](const Request& req) { return localUnlink(*d, req); });
  router->Handle("POST /local/pair", [d](const Request& req) { return localPair(*d, req); });
  router->Handle("POST /local/onboarded", [d](const Request&) { return localOnboarded(*d); });
  router->Handle("POST /local/quit", [quit](const Request&) { return localQuit(*quit); });
  return [router](const Request& req) { return router->Serve(req); };
}

LocalDeps LocalDepsOf(Agent& agent) {
  return LocalDeps{
      .version = agent.Version(),
      .requestQuit = [&agent] { agent.RequestQuit(); },
      .cfg = agent.SharedCfg(),
      .shell = &agent.Shell(),
      .status = [phone = PhoneDepsOf(agent)] { return StatusJSON(phone); },
      .link = [&agent] { return agent.Link(); },
      .latest = [&agent] { return agent.Latest(); },
      .rescan = [&agent] { agent.ScanInBackground(); },
      .startLink = [&agent](std::stop_token stop) { return agent.StartLink(stop); },
      .unlink = [&agent](std::stop_token stop) { agent.Unlink(stop); },
      .forgetLink = [&agent] { agent.ForgetLink(); },
      .pairCode = [&agent](std::stop_token stop) -> Result<PairLink> {
        if (!agent.Cloud()) return Fail("no cloud service");
        return agent.Cloud()->PairCode(stop);
      },
      .setRelaunchPath = [&agent](std::string path) { agent.SetRelaunchPath(std::move(path)); },
  };
}

}  // namespace brevanto::web
