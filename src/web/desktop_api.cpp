#include "web/desktop_api.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fatal.h"
#include "base/sleep.h"
#include "web/json_io.h"
#include "web/router.h"

namespace brevanto::web {
namespace {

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

// "POST /local/quit": answers at once and quits 300 ms later.
Response localQuit(DelayedQuit& quit) {
  quit.Start(std::chrono::milliseconds(300));
  return jsonOut(nlohmann::json{{"ok", true}});
}

}  // namespace

Response localPing(const std::string& version) {
  return jsonOut(nlohmann::json{{"app", "brevanto"}, {"version", version}});
}

Handler localMux(LocalDeps deps) {
  auto quit = std::make_shared<DelayedQuit>(std::move(deps.requestQuit));
  auto router = std::make_shared<Router>();
  router->Handle("GET /local/ping",
                 [version = deps.version](const Request&) { return localPing(version); });
  router->Handle("POST /local/quit", [quit](const Request&) { return localQuit(*quit); });
  return [router](const Request& req) { return router->Serve(req); };
}

}  // namespace brevanto::web
