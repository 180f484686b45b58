// A stand-in for the cloud service, on 127.0.0.1 and a free port: it answers the REST API the
// way the real service would (version, the device-code flow, pairing, report, reminder, AI
// advice, unlink, with the device token checked), records every request, and can be told to
// answer any path differently: another status or body, late, cut short, never, or with a
// redirect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay.h"

namespace brevanto::testkit {

struct CloudRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: the path with its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // connections are numbered from 1 in the order they were accepted

  // The first value of a header, names compared without regard to case; "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The header names in the order sent, in lower case.
  std::vector<std::string> HeaderNames() const;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct CloudAnswer {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // waits this long before answering
  std::string location;                // sent as "Location" when not empty
  bool truncated = false;              // announces the whole body, sends half of it, then closes
  bool never = false;                  // answers nothing until the double stops
  // Sent as they are; a "Content-Type" among them replaces the JSON one.
  std::vector<std::pair<std::string, std::string>> headers;
  bool pass = false;  // from a Route handler: not mine, the service answers as usual
};

class FakeCloudService {
 public:
  FakeCloudService();
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  bool Ok() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later request to `path` gets `answer` instead of the service's own.
  void Script(const std::string& path, CloudAnswer answer);
  // The next request to `path` gets `answer`; queued ones go first, in order, before the script.
  void Once(const std::string& path, CloudAnswer answer);
  // Back to the service's own answers for `path`.
  void Unscript(const std::string& path);
  // Requests whose path starts with `prefix` are answered by `handler` before anything else (a
  // test's own controls, for one that drives the double from another process), unless it
  // answers with `pass`. Of several matching prefixes the one registered last decides. The
  // handler runs without the double's lock, so it may call the double's methods.
  void Route(const std::string& prefix, std::function<CloudAnswer(const CloudRequest&)> handler);

  // The device-code flow. A start hands out a new code and makes the request "pending"; polls
  // answer "authorization_pending" until one of these decides it.
  void Approve(const std::string& email = "ana@example.com");
  void Deny();
  void Expire();
  // What the next starts answer as "interval" and "expires_in".
  void SetLinkTiming(int64_t interval, int64_t expiresIn);
  // The device token the service accepts; "" accepts none. Approval sets it, unlink clears it.
  void SetToken(const std::string& token);
  std::string Token() const;
  // The version the service announces.
  void SetLatest(const std::string& latest);
  // The body the AI route answers with.
  void SetAdvice(const nlohmann::json& advice);

  std::vector<CloudRequest> Requests() const;
  std::vector<CloudRequest> Requests(const std::string& path) const;
  // Waits until at least `count` requests to `path` have come in.
  bool WaitFor(const std::string& path, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  int Connections() const;

  // The relay endpoint "/api/v1/relay". A WebSocket upgrade with the service's token as bearer
  // token and the program's user agent is accepted; one with another token, or any upgrade
  // while the path is scripted (Script, Once), gets that HTTP answer (401 by default) instead.
  FakeRelay& Relay() { return *relay_; }
  // Sends a "req" frame to the connected agent and waits for its "res"; nothing when no agent
  // is connected or the answer does not come in time.
  std::optional<RelayAnswer> Forward(const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& body,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // An agent is connected to the relay endpoint and has greeted.
  bool RelayConnected() const { return relay_->Connected(); }

  // Ends every connection and stops; the destructor does this too.
  void Stop();

 private:
  struct Listener;
  void acceptLoop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> s, int number);
  CloudAnswer answerFor(const CloudRequest& req);
  std::optional<CloudAnswer> scripted(const CloudRequest& req);
  bool relayAccepts(const CloudRequest& req) const;
  CloudAnswer serviceAnswer(const CloudRequest& req);
  bool waitOrStop(std::chrono::milliseconds d);

  // Every socket of the double lives on the relay's I/O context and is only touched on its
  // thread, so the relay outlives the listener.
  std::unique_ptr<FakeRelay> relay_ = std::make_unique<FakeRelay>();
  std::unique_ptr<Listener> listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<CloudRequest> seen_;
  std::map<std::string, CloudAnswer> scripts_;
  std::map<std::string, std::deque<CloudAnswer>> once_;
  std::vector<std::pair<std::string, std::function<CloudAnswer(const CloudRequest&)>>> routes_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_;  // live connections
  int connections_ = 0;
  // The service's own state.
  std::string flow_ = "none";  // "none", "pending", "approved", "denied", "expired"
  int starts_ = 0;
  std::string email_;
  int64_t interval_ = 2;
  int64_t expiresIn_ = 600;
  std::string token_;
  std::string latest_ = "1.2.0";
  nlohmann::json advice_;

  std::vector<std::thread> threads_;  // connection threads; joined by Stop
  std::thread acceptor_;
};

}  // namespace brevanto::testkit
