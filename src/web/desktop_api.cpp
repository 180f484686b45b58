#include "web/desktop_api.h"

#include <algorithm>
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

#include "advice/texts.h"
#include "base/ascii.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/random.h"
#include "base/sleep.h"
#include "cloud/cloud_client.h"
#include "discovery/scanner.h"
#include "files/paths.h"
#include "platform/install.h"
#include "platform/path_utf8.h"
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
using platform::PathFromUTF8;
using platform::PathToUTF8;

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

// A folder as people read it: "~" or "~/Documents" inside the home folder, in full elsewhere.
std::string shownFolder(const std::string& path, const fs::path& home) {
  if (!within(path, PathToUTF8(home))) return path;
  const std::string rel = relHome(path, PathToUTF8(home));
  return rel == "." ? "~" : "~/" + rel;
}

// The folders to scan as the user gave them, checked, cleaned and without overlaps: a folder
// listed twice or lying inside another is folded into the one that holds it, and each such merge
// is told in a sentence. A root counts as inside the home folder by its text alone: a link in it
// may lead to another disk (a Documents folder on a data disk is a common default root), and the
// scan follows it there.
struct RootCheck {
  std::vector<std::string> roots;
  std::vector<std::string> merged;  // one sentence per folder that was folded in
  std::string error;                // a sentence; empty when every root is good
  std::string bad;                  // the entry the error is about, as it was given
};

RootCheck checkRoots(const std::vector<std::string>& given, const fs::path& home) {
  RootCheck out;
  for (const std::string& entry : given) {
    const std::string path = ExpandRoot(entry, home);
    const auto refuse = [&](std::string error) {
      out.error = std::move(error);
      out.bad = entry;
      return out;
    };
    if (path.empty()) return refuse("Type a folder to add, such as ~/Documents.");
    if (!IsAbsolutePath(path)) {
      return refuse("Write the folder as ~/" + path + " or as a full path.");
    }
    const std::string shown = shownFolder(path, home);
    std::error_code ec;
    if (!fs::is_directory(PathFromUTF8(path), ec)) {
      if (fs::exists(PathFromUTF8(path), ec)) return refuse(shown + " is a file, not a folder.");
      return refuse("There is no folder at " + shown + ".");
    }
    if (!within(path, PathToUTF8(home))) {
      return refuse(shown + " isn't inside your home folder. Brevanto tidies only folders in it.");
    }
    std::string clean = cleanPath(path);
    // Folded into a folder already on the list.
    const auto holder = std::find_if(out.roots.begin(), out.roots.end(),
                                     [&](const std::string& r) { return within(clean, r); });
    if (holder != out.roots.end()) {
      out.merged.push_back(samePath(clean, *holder)
                               ? shown + " is on the list twice, so it was kept once."
                               : shown + " is inside " + shownFolder(*holder, home) +
                                     ", so it was merged.");
      continue;
    }
    // Holds folders already on the list: it takes the place of the first of them.
    std::optional<size_t> place;
    for (size_t i = 0; i < out.roots.size();) {
      if (!within(out.roots[i], clean)) {
        ++i;
        continue;
      }
      out.merged.push_back(shownFolder(out.roots[i], home) + " is inside " + shown +
                           ", so it was merged.");
      if (!place) {
        place = i;
        out.roots[i] = clean;
        ++i;
      } else {
        out.roots.erase(out.roots.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (!place) out.roots.push_back(std::move(clean));
  }
  return out;
}

// An error answer about one field of the settings form, so the dashboard can show it there.
Response fieldErr(std::string_view field, const std::string& message,
                  const std::string& root = {}) {
  json body{{"error", message}, {"field", field}};
  if (!root.empty()) body["root"] = root;
  Response r = jsonOut(body);
  r.status = 400;
  return r;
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
  if (!status) return jsonErr(StatusFor(status.error()), status.error().text);
  const ConfigData snap = deps.cfg->Snapshot();
  ordered_json out;
  out["status"] = std::move(*status);
  out["settings"] = SettingsJSON(snap.settings);
  out["home"] = PathToUTF8(snap.home);
  out["bin"] = PathToUTF8(snap.BinDir());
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
    return fieldErr("daily_time", "The reminder time must look like 19:00.");
  }

  const ConfigData before = deps.cfg->Snapshot();
  RootCheck roots = checkRoots(s.roots, before.home);
  if (!roots.error.empty()) return fieldErr("roots", roots.error, roots.bad);
  s.roots = std::move(roots.roots);
  if (s.largeMB < kMinLargeMB) s.largeMB = kMinLargeMB;

  const bool autostart = s.autostart;
  const bool rootsChanged = joinRoots(before.settings.roots) != joinRoots(s.roots);
  if (auto saved = deps.cfg->Update([&](ConfigData& d) { d.settings = s; }); !saved) {
    return jsonErr(StatusFor(saved.error()), saved.error().text);
  }

  // Demo mode keeps the wish but never registers anything with the system.
  std::string warning;
  if (!before.demo && autostart != platform::AutostartEnabled()) {
    if (auto set = platform::SetAutostart(autostart); !set) {
      warning = "Start at login: " + set.error().text;
    }
  }
  if (rootsChanged) deps.rescan();
  return jsonOut(json{{"ok", true}, {"warning", warning}, {"merged", roots.merged}});
}

// "POST /local/roots/check": the folder list as saving would store it, so the dashboard can
// check a folder as it is added. Nothing is saved.
Response localCheckRoots(const LocalDeps& deps, const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return jsonErr(400, "bad request");
  std::vector<std::string> given;
  if (const auto it = body->find("roots"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return jsonErr(400, "bad request");
    for (const json& r : *it) {
      if (!r.is_string()) return jsonErr(400, "bad request");
      given.push_back(r.get<std::string>());
    }
  }
  RootCheck roots = checkRoots(given, deps.cfg->Snapshot().home);
  if (!roots.error.empty()) return fieldErr("roots", roots.error, roots.bad);
  return jsonOut(json{{"ok", true}, {"roots", roots.roots}, {"merged", roots.merged}});
}

// "GET /local/lan". The answer holds the token; it goes to the local browser only.
Response localLAN(const LocalDeps& deps) {
  const ConfigData snap = deps.cfg->Snapshot();
  return jsonOut(LANAnswer(deps.lanAddresses(), snap.port, snap.lanToken));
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
  if (auto shown = deps.shell->Reveal(PathToUTF8(bin)); !shown) {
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
  if (!installed) return jsonErr(StatusFor(installed.error()), installed.error().text);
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
  // The link state already holds the failure as a sentence, and the log its details.
  if (!started) return jsonErr(502, CloudErrorText(started.error()));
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
    Log("pair: {}", pair.error().text);
    if (pair.error().code == Errc::DeviceNotAuthorised) deps.forgetLink();
    return jsonErr(502, CloudErrorText(pair.error()));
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
  j["status"] = ToString(link.status);
  if (!link.verifyURL.empty()) j["verify_url"] = link.verifyURL;
  if (!link.userCode.empty()) j["user_code"] = link.userCode;
  if (!link.error.empty()) j["error"] = link.error;
  return j;
}

bool isLinkPage(const std::string& verifyURL, const std::string& cloudBase) {
  const auto page = boost::urls::parse_uri(verifyURL);
  if (!page || page->path() != "/link" || page->encoded_host().empty() || page->has_userinfo()) {
    return false;
  }
  if (EqualAsciiFold(page->scheme(), "https")) return true;
  const auto base = boost::urls::parse_uri(cloudBase);
  return base && EqualAsciiFold(base->scheme(), page->scheme()) &&
         base->encoded_host_and_port() == page->encoded_host_and_port();
}

std::string ExpandRoot(const std::string& root, const fs::path& home) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = root.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  std::string path = root.substr(first, root.find_last_not_of(kSpace) - first + 1);
  if (path.front() != '~') return path;
  std::string_view rest = std::string_view(path).substr(1);
  if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  // Joined as text: "~/Documents" must not make "/Documents" replace the home folder.
  return cleanPath(JoinPath(PathToUTF8(home), rest));
}

Handler localMux(LocalDeps deps) {
  auto quit = std::make_shared<DelayedQuit>(deps.requestQuit);
  auto d = std::make_shared<const LocalDeps>(std::move(deps));
  auto router = std::make_shared<Router>();
  router->Handle("GET /local/ping", [d](const Request&) {
    return localPing(d->version, d->cfg ? PathToUTF8(d->cfg->Snapshot().home) : std::string());
  });
  router->Handle("GET /local/state", [d](const Request&) { return localState(*d); });
  router->Handle("POST /local/settings",
                 [d](const Request& req) { return localSettings(*d, req); });
  router->Handle("POST /local/roots/check",
                 [d](const Request& req) { return localCheckRoots(*d, req); });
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

}  // namespace brevanto::web
