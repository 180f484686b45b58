// The cloud service's side of the phone app in cloud mode, added to a FakeCloudService through
// its routes, so a browser can use the phone page from the service's origin and every call
// crosses the relay:
//
//   GET /m, /manifest.webmanifest, /assets/…, /shared/…   the agent's own files, fetched from it
//                                   once and kept, so they are still served while it is away
//   GET /sw.js                      the agent's /assets/sw.js, at the top so its scope is "/"
//   GET /api/hello                  {"mode": "cloud", "device", "version", "push_key"}
//   POST /api/push/subscribe        a push subscription is recorded
//   POST /api/push/unsubscribe      {"endpoint"}: that subscription is dropped
//   any other GET or POST /api/…    forwarded over the relay as a "req" frame; the "res" frame's
//                                   status, headers and body are the answer
//
// While no agent is connected to the relay, the forwarded calls (and hello, before the agent has
// ever answered one) get 503 {"error": "Your computer is offline.", "offline": true}. The
// service's own API under /api/v1/ is left to the double.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.h"

namespace brevanto::testkit {

class FakeCloudMode {
 public:
  // Registers the routes on `service`, which must outlive this.
  explicit FakeCloudMode(FakeCloudService& service);

  // The agent's local address ("http://127.0.0.1:N"), where the page and its files come from.
  // False for anything but a loopback http URL with a port.
  bool SetAgent(const std::string& url);

  // The push subscriptions held now, as the browser sent them.
  std::vector<nlohmann::json> Subscriptions() const;

  // The application server key handed to the page: an uncompressed P-256 public key, base64url
  // without padding. The double sends no pushes, so it holds no private key.
  static constexpr const char* kPushKey =
      "BJvFqnQxzErYIqMKXPcMAgwbdSW0ag3ifhkzBsTYEqDLsKfLFCDzYcErynqmrKwCov9VqCrwgCjLWnDnW7lSFjY";

 private:
  struct Stored {
    int status = 0;
    std::string contentType;
    std::string body;
  };

  CloudAnswer serveFile(const CloudRequest& req, const std::string& agentPath);
  CloudAnswer api(const CloudRequest& req);
  CloudAnswer hello();
  CloudAnswer push(const CloudRequest& req);
  CloudAnswer forward(const CloudRequest& req);

  FakeCloudService& service_;
  mutable std::mutex mu_;
  int agentPort_ = 0;
  std::map<std::string, Stored> files_;  // agent path to what it answered
  std::optional<nlohmann::json> lastHello_;
  std::vector<nlohmann::json> subscriptions_;
};

}  // namespace brevanto::testkit
