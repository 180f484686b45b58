// The desktop API under "/local/", for the dashboard on this computer. The router mounts it
// behind localOnly, so these handlers see only local callers, and every POST carries the
// "X-Brevanto: 1" header.
//
// Every handler may run on any thread, concurrently with the others and with the phone API.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "cloud/cloud_api.h"
#include "config/config.h"
#include "platform/lan.h"
#include "platform/shell.h"
#include "web/http.h"

namespace brevanto::web {

// What the desktop routes use. The referenced shell must outlive the route table.
struct LocalDeps {
  std::string version;                // the program version the ping reports
  std::function<void()> requestQuit;  // ends the process's wait; called from a timer thread
  std::shared_ptr<Config> cfg;
  platform::Shell* shell = nullptr;  // shows the Bin folder
  // The status record the phone sees too; fails when the store does.
  std::function<Result<nlohmann::ordered_json>()> status;
  std::function<LinkState()> link;      // where linking stands
  std::function<std::string()> latest;  // newest announced version; empty when none
  std::function<void()> rescan;         // starts a scan in the background, returns at once
  // Starts linking: asks the service for a link request and polls it in the background.
  std::function<Result<LinkState>(std::stop_token)> startLink;
  // Tells the service if it can and forgets the link.
  std::function<void(std::stop_token)> unlink;
  std::function<void()> forgetLink;  // forgets the link without asking the service
  // A pairing link from the service for a phone away from home.
  std::function<Result<PairLink>(std::stop_token)> pairCode;
  std::function<void(std::string)> setRelaunchPath;  // program to start after shutdown
  // The addresses offered for pairing; replaceable so tests need no real network.
  std::function<std::vector<platform::Address>()> lanAddresses = platform::LANAddresses;
  // The port the agent wanted but found taken at start, so phones paired on it must pair again;
  // 0 when it serves on the port it wanted. The state reports it as "port_moved_from".
  int portMovedFrom = 0;
};

// "GET /local/ping": {"app":"brevanto","home":HOME,"version":VERSION}, which a second start uses
// to find this copy and tell whether it serves the same home folder ("home" left out when empty).
Response localPing(const std::string& version, const std::string& home);

// The link state for the dashboard: "status", then "verify_url", "user_code" and "error", each
// left out when empty.
nlohmann::ordered_json LinkStateJSON(const LinkState& link);

// Whether the dashboard may open the service's verify page in the browser: a URL with a host,
// no user information and the path "/link", over https, or over another scheme only when the
// cloud service itself is configured at that scheme, host and port. Nothing else the service
// sends is ever opened.
bool isLinkPage(const std::string& verifyURL, const std::string& cloudBase);

// A settings root as the dashboard sends it, made absolute: white space trimmed, and a leading
// "~" (with one "\" or "/" after it) standing for the home folder. Not cleaned.
std::string ExpandRoot(const std::string& root, const std::filesystem::path& home);

// The desktop API's routes. The returned handler owns the delayed-quit timer: destroying the
// handler cancels a quit still pending and joins its thread.
Handler localMux(LocalDeps deps);

}  // namespace brevanto::web
