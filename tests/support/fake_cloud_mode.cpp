/*
 * Installs route handlers on a FakeCloudService that serve the phone page's files and send its API
 * calls to the connected agent. Files are fetched over HTTP from the agent's local port and a copy
 * is kept after a 200, so SetAgent has to come before the first page request. API calls go through
 * the service's Forward, except push subscriptions, which are held here, and paths under /api/v1/,
 * which are handed back. Handlers and public methods share their state under one mutex, which is
 * not held during a fetch or a forwarded call.
 */
#include "support/fake_cloud_mode.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "support/http_client.h"

namespace brevanto::testkit {

using nlohmann::json;

namespace {

CloudAnswer jsonReply(int status, const json& body) { return {status, body.dump()}; }

CloudAnswer offline() {
  return jsonReply(503, {{"error", "Your computer is offline."}, {"offline", true}});
}

// A route's answer that leaves the request to the double's own service.
CloudAnswer passOn() {
  CloudAnswer a;
  a.pass = true;
  return a;
}

// The request headers a phone's call carries over to the computer.
constexpr const char* kCrossing[] = {"Content-Type", "Accept", "X-Brevanto"};

// Relayed calls may wait on the AI, which the agent itself gives up on after its own limit.
constexpr std::chrono::seconds kForwardLimit{30};

}  // namespace

// The handlers capture this object, so the service must be stopped before it is destroyed.
FakeCloudMode::FakeCloudMode(FakeCloudService& service) : service_(service) {
  // Routes match by prefix, so "/m" also catches "/manifest.webmanifest" and, say, "/main"; the
  // exact comparison hands the last one back to the service.
  service_.Route("/m", [this](const CloudRequest& req) {
    if (req.path == "/m" || req.path == "/manifest.webmanifest") return serveFile(req, req.path);
    return passOn();
  });
  service_.Route("/assets/", [this](const CloudRequest& req) { return serveFile(req, req.path); });
  service_.Route("/shared/", [this](const CloudRequest& req) { return serveFile(req, req.path); });
  service_.Route("/sw.js", [this](const CloudRequest& req) {
    return req.path == "/sw.js" ? serveFile(req, "/assets/sw.js") : passOn();
  });
  service_.Route("/api/", [this](const CloudRequest& req) { return api(req); });
}

bool FakeCloudMode::SetAgent(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  const std::string digits = url.substr(prefix.size());
  // Five digits at most keep std::stoi from overflowing: 99999 still converts and is then refused
  // by the range check. A trailing slash fails the digit test.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  const int port = std::stoi(digits);
  if (port <= 0 || port > 65535) return false;
  std::lock_guard lock(mu_);
  // A later call changes where missing files are fetched from; copies already kept are still
  // served.
  agentPort_ = port;
  return true;
}

std::vector<json> FakeCloudMode::Subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

CloudAnswer FakeCloudMode::serveFile(const CloudRequest& req, const std::string& agentPath) {
  if (req.method != "GET") return jsonReply(405, {{"error", "method not allowed"}});
  std::optional<Stored> have;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    port = agentPort_;
    // The entry is copied out so that the fetch below can run without the lock.
    if (auto it = files_.find(agentPath); it != files_.end()) have = it->second;
  }
  if (!have && port != 0) {
    // From this computer the agent serves the phone page without pairing.
    if (auto r = Fetch(port, "GET", agentPath, "Connection: close\r\n"); r && r->status != 0) {
      have = Stored{r->status, r->Header("content-type"), r->body};
      // Other statuses are passed to the browser but not kept, so a 404 is asked for again next
      // time.
      if (r->status == 200) {
        std::lock_guard lock(mu_);
        files_[agentPath] = *have;
      }
    }
  }
  if (!have) return jsonReply(502, {{"error", "The page could not be fetched from the computer."}});
  CloudAnswer a{have->status, have->body};
  if (!have->contentType.empty()) a.headers.emplace_back("Content-Type", have->contentType);
  // The browser asks again each time; the copy kept here answers while the agent is away.
  a.headers.emplace_back("Cache-Control", "no-cache");
  return a;
}

CloudAnswer FakeCloudMode::api(const CloudRequest& req) {
  // This test comes first, or the service's own API would be forwarded to the agent.
  if (req.path.rfind("/api/v1/", 0) == 0) return passOn();
  if (req.path == "/api/hello" && req.method == "GET") return hello();
  if (req.path == "/api/push/subscribe" || req.path == "/api/push/unsubscribe") return push(req);
  if (req.method != "GET" && req.method != "POST") {
    return jsonReply(405, {{"error", "method not allowed"}});
  }
  return forward(req);
}

CloudAnswer FakeCloudMode::hello() {
  // The service knows the computer's name and version from its last answer, so the page can
  // start even while the computer sleeps; only before any answer is it offline from the start.
  if (service_.RelayConnected()) {
    // A failed call or a body that is not an object leaves lastHello_ alone, and the reply below
    // uses the previous one.
    if (auto a = service_.Forward("GET", "/api/hello", {{"Accept", "application/json"}}, "",
                                  kForwardLimit);
        a && a->status == 200) {
      json h = json::parse(a->body, nullptr, false);
      if (h.is_object()) {
        std::lock_guard lock(mu_);
        lastHello_ = h;
      }
    }
  }
  std::lock_guard lock(mu_);
  if (!lastHello_) return offline();
  return jsonReply(200, {{"mode", "cloud"},
                         {"device", lastHello_->value("device", "")},
                         {"version", lastHello_->value("version", "")},
                         {"push_key", kPushKey}});
}

CloudAnswer FakeCloudMode::push(const CloudRequest& req) {
  if (req.method != "POST") return jsonReply(405, {{"error", "method not allowed"}});
  const json body = req.JSON();
  const std::string endpoint =
      body.is_object() && body.contains("endpoint") && body["endpoint"].is_string()
          ? body["endpoint"].get<std::string>()
          : "";
  if (endpoint.empty())
    return jsonReply(400, {{"error", "A push subscription needs an endpoint."}});
  std::lock_guard lock(mu_);
  // Dropping the old entry first means subscribing twice with one endpoint leaves one
  // subscription. Unsubscribing an unknown endpoint still gets 200.
  std::erase_if(subscriptions_, [&](const json& s) { return s.value("endpoint", "") == endpoint; });
  if (req.path == "/api/push/subscribe") subscriptions_.push_back(body);
  return jsonReply(200, {{"ok", true}});
}

CloudAnswer FakeCloudMode::forward(const CloudRequest& req) {
  std::map<std::string, std::string> headers;
  for (const char* name : kCrossing) {
    if (req.HasHeader(name)) headers[name] = req.Header(name);
  }
  // The target is sent rather than the path, so the query reaches the agent.
  const auto a = service_.Forward(req.method, req.target, headers, req.body, kForwardLimit);
  if (!a) {
    // Forward returns nothing both without an agent and on a timeout; asking afterwards also gives
    // 503 when the agent left during the wait.
    if (!service_.RelayConnected()) return offline();
    return jsonReply(504, {{"error", "Your computer didn't answer in time."}});
  }
  // Status 0 means the "res" frame carried no status, which becomes a 502.
  CloudAnswer out{a->status == 0 ? 502 : a->status, a->body};
  for (const auto& [name, value] : a->headers) out.headers.emplace_back(name, value);
  return out;
}

}  // namespace brevanto::testkit
