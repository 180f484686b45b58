#include "support/fake_relay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace brevanto::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// A frame is the header's length in four bytes, high byte first, then the JSON header, then the
// raw body. A 300-byte header starts with the bytes 0, 0, 1, 44.
std::string frameOf(const json& header, const std::string& body) {
  const std::string h = header.dump();
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(h.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + h + body;
}

// The header and body of a frame; nothing when it is not one.
std::optional<std::pair<json, std::string>> readFrame(const std::string& m) {
  if (m.size() < 4) return std::nullopt;
  const uint32_t n = (uint32_t(uint8_t(m[0])) << 24) | (uint32_t(uint8_t(m[1])) << 16) |
                     (uint32_t(uint8_t(m[2])) << 8) | uint32_t(uint8_t(m[3]));
  // The size check above keeps this subtraction from wrapping. In a 10-byte message a length of 6
  // leaves an empty body, and 7 is refused.
  if (n == 0 || m.size() - 4 < n) return std::nullopt;
  json h = json::parse(m.substr(4, n), nullptr, false);
  // A failed parse gives a discarded value, which is not an object either, so broken JSON ends
  // here too.
  if (!h.is_object()) return std::nullopt;
  return std::make_pair(std::move(h), m.substr(4 + n));
}

}  // namespace

// The work guard keeps run() from returning while there is no connection; Stop releases it. It is
// built from io, so io must be declared first.
struct FakeRelay::IO {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

// One accepted connection; lives on the fake's I/O thread.
class FakeRelay::Session : public std::enable_shared_from_this<FakeRelay::Session> {
 public:
  Session(FakeRelay& owner, tcp::socket s)
      : owner_(owner), ws_(std::move(s)), stallTimer_(ws_.get_executor()) {}

  void Accept(http::request<http::empty_body> req) {
    req_ = std::move(req);
    // A message over 64 MiB fails the read, which ends the session.
    ws_.read_message_max(64 * 1024 * 1024);
    // Beast calls this from within reads, so pings and pongs are counted while a read is under
    // way. It captures a plain pointer because a shared one, stored in the session's own stream,
    // would keep the session alive for good.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lock(owner_.mu_);
      if (kind == websocket::frame_type::ping) ++owner_.pings_;
      if (kind == websocket::frame_type::pong) ++owner_.pongs_;
    });
    ws_.async_accept(req_, [s = shared_from_this()](beast::error_code ec) {
      if (ec) return s->finish(std::nullopt);
      s->read();
    });
  }

  // Must run on the I/O thread. The stream allows one write at a time, so a write starts here when
  // the queue was empty; otherwise the completion of the one before starts it.
  void Write(std::string bytes, bool binary, bool ping) {
    queue_.push_back({std::move(bytes), binary, ping});
    if (queue_.size() == 1) writeNext();
  }

  // Atomic because Connected asks from other threads.
  bool Ended() const { return ended_.load(); }

  void Drop() {
    beast::error_code ec;
    stallTimer_.cancel();
    beast::get_lowest_layer(ws_).close(ec);
  }

  void Pause() { paused_ = true; }
  void Resume() {
    paused_ = false;
    if (waiting_) {
      waiting_ = false;
      read();
    }
  }

  void Stall() {
    stalled_ = true;
    if (waiting_) readStopped_ = true;  // paused: no read under way
    cancelRead();
  }

 private:
  struct Out {
    std::string bytes;
    bool binary = true;
    bool ping = false;
  };

  // Ends the read under way without closing; nothing reads the socket after this. The operation
  // under way may be a pong Beast writes in the middle of its read, and the read after it would
  // go on (on Windows every write completes later, through the completion port), so this
  // repeats until the read has ended.
  void cancelRead() {
    if (readStopped_ || finished_ || !beast::get_lowest_layer(ws_).is_open()) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).cancel(ec);
    stallTimer_.expires_after(std::chrono::milliseconds(10));
    stallTimer_.async_wait([s = shared_from_this()](beast::error_code e) {
      if (!e) s->cancelRead();
    });
  }

  void read() {
    ws_.async_read(in_, [s = shared_from_this()](beast::error_code ec, size_t) {
      if (s->stalled_) {
        s->readStopped_ = true;
        return;
      }
      if (ec) {
        std::optional<RelayClose> close;
        if (ec == websocket::error::closed) {
          close = RelayClose{static_cast<int>(s->ws_.reason().code),
                             std::string(s->ws_.reason().reason.c_str())};
        }
        return s->finish(close);
      }
      std::string m = beast::buffers_to_string(s->in_.cdata());
      s->in_.consume(s->in_.size());
      if (!s->greeted_) {
        s->greeted_ = true;
        s->owner_.greeted(s, std::move(m));
      } else if (s->ws_.got_binary()) {
        s->owner_.received(m);
      }
      if (s->paused_) {
        s->waiting_ = true;
        return;
      }
      s->read();
    });
  }

  void writeNext() {
    // The entry stays at the front until the write completes, because the write reads its bytes
    // from there; push_back on a deque leaves this reference valid.
    Out& o = queue_.front();
    // Write errors are not reported here: the entry is dropped and the queue moves on, while the
    // session's end is noticed by the read.
    auto done = [s = shared_from_this()](beast::error_code, size_t = 0) {
      s->queue_.pop_front();
      if (!s->queue_.empty()) s->writeNext();
    };
    if (o.ping) {
      ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
      return;
    }
    ws_.binary(o.binary);
    ws_.async_write(asio::buffer(o.bytes), done);
  }

  void finish(std::optional<RelayClose> close) {
    if (finished_) return;
    finished_ = true;
    // Set before the owner is told, so whoever WaitEnded wakes already sees this session as ended.
    ended_.store(true);
    owner_.ended(std::move(close));
    Drop();
  }

  FakeRelay& owner_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer stallTimer_;
  http::request<http::empty_body> req_;
  beast::flat_buffer in_;
  std::deque<Out> queue_;
  bool greeted_ = false;
  bool stalled_ = false;
  bool readStopped_ = false;  // stalled, and the read has ended
  bool paused_ = false;
  bool waiting_ = false;  // paused after a message: Resume reads on
  bool finished_ = false;
  std::atomic<bool> ended_{false};
};

FakeRelay::FakeRelay() : io_(std::make_unique<IO>()) {
  thread_ = std::thread([this] { io_->io.run(); });
}

FakeRelay::~FakeRelay() {
  // Stop throws only when its thread cannot be joined; a destructor must not throw, so the
  // failure is told and the test goes on.
  try {
    Stop();
  } catch (...) {
    std::fputs("FakeRelay: stopping failed\n", stderr);
  }
}

void FakeRelay::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  if (!thread_.joinable()) return;
  asio::post(io_->io, [this] {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu_);
      all = sessions_;
    }
    for (auto& s : all) s->Drop();
    // With the guard gone, run() returns once the dropped sessions' handlers have finished, and
    // the join below waits for that.
    io_->work.reset();
  });
  thread_.join();
  std::lock_guard lock(mu_);
  current_.reset();
  sessions_.clear();
}

boost::asio::io_context& FakeRelay::Context() { return io_->io; }

void FakeRelay::Adopt(tcp::socket s, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(target);
  req.version(11);
  for (const auto& [k, v] : headers) req.insert(k, v);
  asio::post(io_->io, [this, s = std::move(s), req = std::move(req)]() mutable {
    beast::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(*this, std::move(s));
    {
      std::lock_guard lock(mu_);
      sessions_.push_back(session);
    }
    session->Accept(std::move(req));
  });
}

void FakeRelay::greeted(const std::shared_ptr<Session>& s, std::string first) {
  {
    std::lock_guard lock(mu_);
    // The latest session to greet takes over; an earlier one stays open but gets no further sends.
    current_ = s;
    greetings_.push_back(std::move(first));
  }
  cv_.notify_all();
}

void FakeRelay::received(const std::string& message) {
  auto frame = readFrame(message);
  if (!frame || frame->first.value("t", "") != "res") return;
  const json& h = frame->first;
  RelayAnswer a;
  a.status = h.value("s", 0);
  if (h.contains("h") && h["h"].is_object()) {
    for (const auto& [k, v] : h["h"].items())
      a.headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  a.body = std::move(frame->second);
  const uint64_t id = h.value("id", uint64_t{0});
  std::shared_ptr<std::condition_variable> waiter;
  {
    std::lock_guard lock(mu_);
    answers_[id] = std::move(a);
    order_.push_back(id);
    if (auto it = waiters_.find(id); it != waiters_.end()) waiter = it->second;
  }
  // Only the one caller waiting for this answer is woken, not every caller in flight.
  if (waiter) waiter->notify_one();
}

void FakeRelay::ended(std::optional<RelayClose> close) {
  {
    std::lock_guard lock(mu_);
    ++ended_;
    lastClose_ = std::move(close);
  }
  cv_.notify_all();
}

std::shared_ptr<FakeRelay::Session> FakeRelay::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool FakeRelay::Connected() const {
  std::lock_guard lock(mu_);
  // current_ stays set after its session ends, so a null check alone would not do.
  return current_ != nullptr && !current_->Ended();
}

int FakeRelay::Sessions() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(greetings_.size());
}

bool FakeRelay::WaitSessions(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts greetings since the start, not sessions open now.
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(greetings_.size()) >= count; });
}

bool FakeRelay::WaitEnded(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_ >= count; });
}

std::vector<std::string> FakeRelay::Greetings() const {
  std::lock_guard lock(mu_);
  return greetings_;
}

std::optional<RelayClose> FakeRelay::LastClose() const {
  std::lock_guard lock(mu_);
  return lastClose_;
}

std::optional<uint64_t> FakeRelay::Send(const std::string& method, const std::string& target,
                                        const std::map<std::string, std::string>& headers,
                                        const std::string& body) {
  auto s = current();
  if (!s) return std::nullopt;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Ids run on across sessions, so an answer cannot be matched to a request from an earlier
    // connection.
    id = nextID_++;
  }
  json h = {{"t", "req"}, {"id", id}, {"m", method}, {"p", target}};
  if (!headers.empty()) h["h"] = headers;
  asio::post(io_->io, [s, f = frameOf(h, body)]() mutable { s->Write(std::move(f), true, false); });
  return id;
}

std::optional<RelayAnswer> FakeRelay::WaitAnswer(uint64_t id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  auto& waiter = waiters_[id];
  if (!waiter) waiter = std::make_shared<std::condition_variable>();
  // This copy keeps the condition variable alive after the erase, which also invalidates the
  // reference. Each answer wakes one waiter, so an id should be waited for by one thread at a
  // time.
  const auto cv = waiter;
  const bool got = cv->wait_for(lock, limit, [&] { return answers_.count(id) > 0; });
  waiters_.erase(id);
  if (!got) return std::nullopt;
  // The answer stays stored and can be read again; Forward is what removes it.
  return answers_[id];
}

std::vector<uint64_t> FakeRelay::AnswerOrder() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::optional<RelayAnswer> FakeRelay::Forward(const std::string& method, const std::string& target,
                                              const std::map<std::string, std::string>& headers,
                                              const std::string& body,
                                              std::chrono::milliseconds timeout) {
  // Send would still give out an id for an ended session, and the caller would then wait for the
  // whole timeout.
  if (!Connected()) return std::nullopt;
  auto id = Send(method, target, headers, body);
  if (!id) return std::nullopt;
  auto answer = WaitAnswer(*id, timeout);
  std::lock_guard lock(mu_);
  answers_.erase(*id);
  return answer;
}

// The bytes go out without a frame header being added, so tests can send malformed frames. True
// means queued, not delivered.
bool FakeRelay::SendRaw(std::string bytes, bool binary) {
  auto s = current();
  if (!s) return false;
  asio::post(io_->io, [s, b = std::move(bytes), binary]() mutable {
    s->Write(std::move(b), binary, false);
  });
  return true;
}

bool FakeRelay::Ping() {
  auto s = current();
  if (!s) return false;
  asio::post(io_->io, [s] { s->Write({}, true, true); });
  return true;
}

int FakeRelay::PingsReceived() const {
  std::lock_guard lock(mu_);
  return pings_;
}

int FakeRelay::PongsReceived() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

void FakeRelay::Drop() {
  // Returns before the socket is closed; WaitEnded shows when the end has been seen.
  if (auto s = current()) asio::post(io_->io, [s] { s->Drop(); });
}

void FakeRelay::PauseReading() {
  if (auto s = current()) asio::post(io_->io, [s] { s->Pause(); });
}

void FakeRelay::ResumeReading() {
  if (auto s = current()) asio::post(io_->io, [s] { s->Resume(); });
}

void FakeRelay::Stall() {
  if (auto s = current()) asio::post(io_->io, [s] { s->Stall(); });
}

}  // namespace brevanto::testkit
