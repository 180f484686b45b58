#include "support/fake_cloud.h"

#include <algorithm>
#include <cctype>
#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace brevanto::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

CloudAnswer jsonAnswer(int status, const json& body) { return {status, body.dump()}; }

// An empty token refuses everyone; without that test a bare "Bearer " would match it. The rfind
// from position 0 is a prefix test, so any version after the slash passes.
bool relayAcceptsAgent(const CloudRequest& req, const std::string& token) {
  return !token.empty() && req.Header("Authorization") == "Bearer " + token &&
         req.Header("User-Agent").rfind("Brevanto/", 0) == 0;
}

// Lists the routes that need the device token. Start and poll are left out because a device calls
// them before it has one.
bool deviceRoute(const std::string& path) {
  return path == "/api/v1/device/pair" || path == "/api/v1/device/unlink" ||
         path == "/api/v1/device/report" || path == "/api/v1/device/nudge" ||
         path == "/api/v1/ai/suggest";
}

// Runs one operation on the I/O thread of `io` and waits for its end. Every operation on the
// double's sockets, and their closing at Stop, runs on that one thread: closing is what ends a
// read or an accept under way on every system (on Windows a shutdown wakes neither), and a
// socket must not be closed on one thread while another uses it.
template <class Start>
beast::error_code onIO(asio::io_context& io, Start start) {
  std::promise<beast::error_code> done;
  auto finished = done.get_future();
  asio::post(io, [&] { start([&](beast::error_code ec, auto&&...) { done.set_value(ec); }); });
  return finished.get();
}

}  // namespace

// Names match in any case and the first match wins. A missing header and an empty one both give an
// empty string; HasHeader tells them apart.
std::string CloudRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

bool CloudRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == lower(name); });
}

std::vector<std::string> CloudRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(lower(h.first));
  return names;
}

struct FakeCloudService::Listener {
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

FakeCloudService::FakeCloudService() : listener_(std::make_unique<Listener>(relay_->Context())) {
  advice_ = {{"action", "keep"},
             {"reason", "Looks like something you still use."},
             {"confidence", 0.7},
             {"source", "model"}};
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  auto& a = listener_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(64, ec);
  if (ec) return;
  port_ = a.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCloudService::~FakeCloudService() {
  try {
    Stop();
  } catch (const std::exception&) {  // a thread that cannot be joined: nothing more to end
  }
}

void FakeCloudService::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (!std::exchange(stopping_, true)) {
      // Closing the sockets ends the accept and the reads under way.
      asio::post(relay_->Context(), [this, open = open_] {
        beast::error_code ec;
        listener_->acceptor.close(ec);
        for (const auto& s : open) s->close(ec);
      });
    }
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  relay_->Stop();
}

void FakeCloudService::acceptLoop() {
  asio::io_context& io = relay_->Context();
  for (;;) {
    auto s = std::make_shared<tcp::socket>(io);
    const beast::error_code ec =
        onIO(io, [&](auto done) { listener_->acceptor.async_accept(*s, std::move(done)); });
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    const int number = ++connections_;
    open_.push_back(s);
    threads_.emplace_back([this, s, number] { serve(s, number); });
  }
}

// Returns true when the full time has passed and false as soon as the server stops. Notifications
// about new requests also wake it, but the predicate sends it back to waiting.
bool FakeCloudService::waitOrStop(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeCloudService::serve(std::shared_ptr<tcp::socket> s, int number) {
  asio::io_context& io = relay_->Context();
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    ec = onIO(io, [&](auto done) { http::async_read(*s, buf, req, std::move(done)); });
    if (ec) break;
    CloudRequest seen;
    seen.method = std::string(req.method_string());
    const std::string target(req.target());
    seen.path = target.substr(0, target.find('?'));
    seen.target = target;
    for (const auto& f : req) {
      seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    seen.body = req.body();
    seen.connection = number;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    cv_.notify_all();
    CloudAnswer a;
    if (seen.path == "/api/v1/relay") {
      std::optional<CloudAnswer> told = scripted(seen);
      const bool upgrade = beast::websocket::is_upgrade(req);
      if (!told && upgrade && relayAccepts(seen)) {
        {
          // Taken out of the open ones before Stop can close it; the relay ends it from here.
          std::lock_guard lock(mu_);
          if (stopping_) break;
          open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end());
        }
        relay_->Adopt(std::move(*s), target, seen.headers);
        return;
      }
      a = told ? *told : jsonAnswer(upgrade ? 401 : 400, {{"error", "unknown device"}});
    } else {
      a = answerFor(seen);
    }
    if (a.never) {
      waitOrStop(std::chrono::hours(24));
      break;
    }
    if (a.delay.count() > 0 && !waitOrStop(a.delay)) break;
    if (a.truncated) {
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(a.body.size()) + "\r\n\r\n" +
                        a.body.substr(0, a.body.size() / 2);
      onIO(io, [&](auto done) { asio::async_write(*s, asio::buffer(out), std::move(done)); });
      break;
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(a.status));
    res.set(http::field::content_type, "application/json");
    if (!a.location.empty()) res.set(http::field::location, a.location);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.body() = a.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    ec = onIO(io, [&](auto done) { http::async_write(*s, res, std::move(done)); });
    if (ec || !req.keep_alive()) break;
  }
  {
    std::lock_guard lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end());
  }
  asio::post(io, [s] {
    beast::error_code ignored;
    s->close(ignored);
  });
}

// One-time answers go first, in the order they were queued, then the standing one. After Once with
// 500 and Script with 200, the first request gets 500 and later ones 200.
std::optional<CloudAnswer> FakeCloudService::scripted(const CloudRequest& req) {
  std::lock_guard lock(mu_);
  if (auto it = once_.find(req.path); it != once_.end() && !it->second.empty()) {
    CloudAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = scripts_.find(req.path); it != scripts_.end()) return it->second;
  return std::nullopt;
}

CloudAnswer FakeCloudService::answerFor(const CloudRequest& req) {
  std::function<CloudAnswer(const CloudRequest&)> route;
  {
    std::lock_guard lock(mu_);
    // The loop does not stop at a match, so of several matching prefixes the one registered last
    // wins.
    for (const auto& [prefix, handler] : routes_) {
      if (req.path.rfind(prefix, 0) == 0) route = handler;
    }
  }
  // The handler is a copy called without mu_, so it may use the methods that lock it. An answer
  // with pass set hands the request on to the scripts and the built-in service.
  if (route) {
    CloudAnswer a = route(req);
    if (!a.pass) return a;
  }
  if (auto a = scripted(req)) return *a;
  return serviceAnswer(req);
}

// Holds mu_ throughout, so it reads token_ directly; Token() would lock the mutex a second time.
CloudAnswer FakeCloudService::serviceAnswer(const CloudRequest& req) {
  std::lock_guard lock(mu_);
  const std::string& p = req.path;
  // Comes before the method check, so a GET on a device route without the token gives 401, not
  // 405.
  if (deviceRoute(p)) {
    if (token_.empty() || req.Header("Authorization") != "Bearer " + token_) {
      return jsonAnswer(401, {{"error", "unknown device"}});
    }
  }
  if (p == "/api/v1/version" && req.method == "GET") return jsonAnswer(200, {{"latest", latest_}});
  if (req.method != "POST") return jsonAnswer(405, {{"error", "method not allowed"}});
  if (p == "/api/v1/device/start") {
    // Each start makes the earlier code invalid: after a second start only "device-code-2" is
    // current, and a poll with "device-code-1" reports expired. An approval given before the start
    // is discarded.
    ++starts_;
    flow_ = "pending";
    return jsonAnswer(200, {{"device_code", "device-code-" + std::to_string(starts_)},
                            {"user_code", "WXYZ-000" + std::to_string(starts_)},
                            {"verify_url", URL() + "/link"},
                            {"interval", interval_},
                            {"expires_in", expiresIn_}});
  }
  if (p == "/api/v1/device/poll") {
    const json body = req.JSON();
    const std::string current = "device-code-" + std::to_string(starts_);
    // The object test comes first because value() throws on any other kind of JSON.
    if (!body.is_object() || body.value("device_code", "") != current) {
      return jsonAnswer(200, {{"status", "expired"}});
    }
    if (flow_ == "approved") {
      token_ = "token-" + std::to_string(starts_);
      // The token is handed out once; a further poll with the same code reports expired.
      flow_ = "done";
      return jsonAnswer(200, {{"status", "approved"},
                              {"device_id", "device-" + std::to_string(starts_)},
                              {"device_token", token_},
                              {"email", email_}});
    }
    if (flow_ == "denied" || flow_ == "expired" || flow_ == "done") {
      return jsonAnswer(200, {{"status", flow_ == "done" ? "expired" : flow_}});
    }
    return jsonAnswer(200, {{"status", "authorization_pending"}});
  }
  if (p == "/api/v1/device/pair") {
    return jsonAnswer(200, {{"url", URL() + "/p/pair-code-1"}, {"expires", 600}});
  }
  if (p == "/api/v1/device/unlink") {
    token_.clear();
    // The service forgets the device, so its relay session ends too: the agent keeps a session
    // up until the service closes it.
    relay_->Drop();
    return jsonAnswer(200, {{"ok", true}});
  }
  if (p == "/api/v1/device/report" || p == "/api/v1/device/nudge") {
    return jsonAnswer(200, {{"ok", true}});
  }
  if (p == "/api/v1/ai/suggest") return jsonAnswer(200, advice_);
  return jsonAnswer(404, {{"error", "no such route"}});
}

void FakeCloudService::Script(const std::string& path, CloudAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(answer);
}

void FakeCloudService::Once(const std::string& path, CloudAnswer answer) {
  std::lock_guard lock(mu_);
  once_[path].push_back(std::move(answer));
}

// Drops both standing and queued answers for the path, but leaves handlers added with Route in
// place.
void FakeCloudService::Unscript(const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase(path);
  once_.erase(path);
}

void FakeCloudService::Route(const std::string& prefix,
                             std::function<CloudAnswer(const CloudRequest&)> handler) {
  std::lock_guard lock(mu_);
  routes_.emplace_back(prefix, std::move(handler));
}

// Takes effect at the next poll with the current code, so call it after the device has started
// linking.
void FakeCloudService::Approve(const std::string& email) {
  std::lock_guard lock(mu_);
  flow_ = "approved";
  email_ = email;
}

void FakeCloudService::Deny() {
  std::lock_guard lock(mu_);
  flow_ = "denied";
}

void FakeCloudService::Expire() {
  std::lock_guard lock(mu_);
  flow_ = "expired";
}

void FakeCloudService::SetLinkTiming(int64_t interval, int64_t expiresIn) {
  std::lock_guard lock(mu_);
  interval_ = interval;
  expiresIn_ = expiresIn;
}

// Links a device without the start and poll steps; an empty token makes all device routes answer
// 401.
void FakeCloudService::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

std::string FakeCloudService::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void FakeCloudService::SetLatest(const std::string& latest) {
  std::lock_guard lock(mu_);
  latest_ = latest;
}

void FakeCloudService::SetAdvice(const json& advice) {
  std::lock_guard lock(mu_);
  advice_ = advice;
}

std::vector<CloudRequest> FakeCloudService::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<CloudRequest> FakeCloudService::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<CloudRequest> out;
  for (const auto& r : seen_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts all requests seen since the server began, not since this call, so it returns at once if
// enough have arrived. False means the limit passed first.
bool FakeCloudService::WaitFor(const std::string& path, size_t count,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(
               seen_.begin(), seen_.end(), [&](const auto& r) { return r.path == path; })) >= count;
  });
}

// Token() takes mu_, so the caller must not hold it.
bool FakeCloudService::relayAccepts(const CloudRequest& req) const {
  return relayAcceptsAgent(req, Token());
}

std::optional<RelayAnswer> FakeCloudService::Forward(
    const std::string& method, const std::string& target,
    const std::map<std::string, std::string>& headers, const std::string& body,
    std::chrono::milliseconds timeout) {
  // Runs without mu_, so waiting for the relay does not hold up other connections.
  return relay_->Forward(method, target, headers, body, timeout);
}

int FakeCloudService::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace brevanto::testkit
