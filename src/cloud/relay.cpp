#include "cloud/relay.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.h"
#include "base/env.h"
#include "base/fatal.h"
#include "base/log.h"
#include "platform/platform.h"
#include "platform/tls_roots.h"
#include "proto/frame.h"

namespace brevanto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kRelayPath = "/api/v1/relay";
constexpr milliseconds kFirstDelay = 1s;
constexpr milliseconds kLongestDelay = 60s;
constexpr milliseconds kHeldSession = 60s;
// The answer headers that cross back to the phone; every other one stays here.
constexpr std::string_view kPassedHeaders[] = {"Content-Type", "Cache-Control",
                                               "Content-Disposition"};

// For error texts: 60000 ms gives "60s", while 1500 ms, not a whole number of seconds, gives
// "1500ms".
std::string seconds(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The fallback when serving a request threw or its answer could not be encoded: no headers and no
// body, just the id that ties it to the request. Gives an empty string should even this fail to
// encode.
std::string answer500(uint64_t id) {
  proto::Header h;
  h.type = "res";
  h.id = id;
  h.status = 500;
  auto frame = proto::Encode(h, {});
  return frame ? std::move(*frame) : std::string();
}

// The answer to a request that no request thread can take now.
std::string answerBusy(uint64_t id) {
  proto::Header h;
  h.type = "res";
  h.id = id;
  h.status = 503;
  h.headers = {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}};
  auto frame = proto::Encode(h, "{\"error\":\"Brevanto is busy; try again in a moment.\"}\n");
  return frame ? std::move(*frame) : std::string();
}

// Where a session connects: parsed from the relay URL.
struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string hostHeader;  // host, with the port when it is not the scheme's own
  std::string target;      // path and query
};

Result<Endpoint> endpointOf(const std::string& url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u) return Fail("relay URL " + url + ": " + u.error().message());
  Endpoint e;
  const auto scheme = u->scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) {
    return Fail("relay URL " + url + ": not ws or wss");
  }
  e.tls = scheme == boost::urls::scheme::wss;
  e.host = std::string(u->host_address());  // without the brackets of an IPv6 address
  if (e.host.empty()) return Fail("relay URL " + url + ": no host");
  e.port = u->has_port() ? std::string(u->port()) : (e.tls ? "443" : "80");
  e.hostHeader = std::string(u->encoded_host_and_port());
  e.target = std::string(u->encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

// no_proxy as curl reads it: comma-separated names, each matching itself and the names under
// it (a leading dot is allowed), "*" alone matching everything.
bool bypassesProxy(std::string_view host) {
  std::string list = EnvText("no_proxy");
  if (list.empty()) list = EnvText("NO_PROXY");
  const std::string h = AsciiLower(host);
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = AsciiLower(list.substr(at, end - at));
    at = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Where the proxy is and what to tell it.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." from the proxy URL's user information
};

// A bare "host:port" is read as an http proxy, as is usual in these variables. Every failure text
// is fixed wording, without any part of the input.
Result<Proxy> proxyOf(const std::string& text) {
  std::string withScheme = text.find("://") == std::string::npos ? "http://" + text : text;
  const auto u = boost::urls::parse_uri(withScheme);
  // The proxy URL may hold a password: it never goes into an error text.
  if (!u) return Fail("proxy: not a URL");
  if (u->scheme() != "http") return Fail("proxy: only http:// proxies are supported");
  Proxy p;
  p.host = std::string(u->host_address());
  if (p.host.empty()) return Fail("proxy: no host");
  // The same default port curl uses for a proxy given without one.
  p.port = u->has_port() ? std::string(u->port()) : "1080";
  if (u->has_userinfo()) {
    // user() and password() undo percent-escapes, so "%40" in the URL becomes "@" before it is
    // encoded; Basic authentication carries the plain characters.
    const std::string userinfo = u->user() + ":" + u->password();
    // The string is first sized for the padded result (9 input bytes need 12 characters) and then
    // cut to the count encode() reports.
    std::string encoded(beast::detail::base64::encoded_size(userinfo.size()), '\0');
    encoded.resize(beast::detail::base64::encode(encoded.data(), userinfo.data(), userinfo.size()));
    p.authorization = "Basic " + encoded;
  }
  return p;
}

}  // namespace

std::string ProxyFor(bool tls, std::string_view host) {
  if (bypassesProxy(host)) return {};
  std::string proxy = tls ? EnvText("https_proxy") : EnvText("http_proxy");
  if (proxy.empty() && tls) proxy = EnvText("HTTPS_PROXY");
  if (proxy.empty()) proxy = EnvText("all_proxy");
  if (proxy.empty()) proxy = EnvText("ALL_PROXY");
  return proxy;
}

Result<std::string> relayURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string joined = std::string(base) + std::string(kRelayPath);
  auto parsed = boost::urls::parse_uri_reference(joined);
  if (!parsed) return Fail("parse " + joined + ": " + parsed.error().message());
  boost::urls::url u(*parsed);
  // Schemes are case-insensitive: "HTTPS://" is "https://", and "WSS://" is written "wss://".
  using boost::urls::scheme;
  const scheme id = u.scheme_id();
  if (id == scheme::http || id == scheme::ws) u.set_scheme_id(scheme::ws);
  if (id == scheme::https || id == scheme::wss) u.set_scheme_id(scheme::wss);
  return std::string(u.buffer());
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

// One connection. Everything but Send runs on the connection's own io_context, driven by the
// loop's thread for the length of the session, so the socket has exactly one user.
//
// What the session holds is counted in two parts: the bodies of requests read and not yet
// answered, and the answers handed over and not yet written. The read loop stops while the two
// together reach the cap; a request thread waits with its answer while the answers alone would
// pass it (an answer larger than the cap goes out on its own), since a service that does not
// read would otherwise have every answer queued in memory.
class Relay::Session : public std::enable_shared_from_this<Relay::Session> {
 public:
  explicit Session(Relay& relay) : relay_(relay) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues the answer to a request whose body of `requestBytes` the session stops holding now;
  // from a request thread. Waits while the answers already queued leave no room for this one.
  // Dropped once the session has ended.
  void Send(std::string frame, size_t requestBytes) {
    const size_t n = frame.size();
    {
      std::unique_lock lock(heldMu_);
      requestBytes_ -= std::min(requestBytes, requestBytes_);
      if (!over_ && !answerFits(n)) {
        // The bodies let go of may be what keeps the read loop waiting.
        nudgeReader();
        heldCv_.wait(lock, [&] { return over_ || answerFits(n); });
      }
      if (over_) return;
      answerBytes_ += n;
      noteHeld();
    }
    asio::post(io_, [w = weak_from_this(), f = std::move(frame)]() mutable {
      if (auto s = w.lock()) s->queueFrame(std::move(f));
    });
  }

  // From a request thread before it runs its handler: waits while the unwritten answers fill the
  // cap, so that threads do not make answers that could only wait in memory.
  void WaitForRoom() {
    std::unique_lock lock(heldMu_);
    heldCv_.wait(lock, [&] { return over_ || answerBytes_ < options().maxHeldBytes; });
  }

  // Dials, runs the session to its end and returns why it ended.
  Result<void> Run(std::stop_token stop) {
    start();
    std::stop_callback onStop(stop, [w = weak_from_this(), &io = io_] {
      asio::post(io, [w] {
        if (auto s = w.lock()) s->shutdown();
      });
    });
    io_.run();
    markEnded();
    return result_;
  }

 protected:
  virtual void start() = 0;
  virtual void shutdown() = 0;
  // Queues an answer already counted in answerBytes_; on the I/O thread.
  virtual void queueFrame(std::string frame) = 0;
  // Reads on if reading waited and the session now holds less than the cap; on the I/O thread.
  virtual void resumeReading() = 0;

  void greeted() {
    // Logged first: whoever sees the relay connected finds the line in the log.
    Log("relay: connected");
    relay_.connected_.store(true);
  }
  bool requestArrived(proto::Header header, std::string body) {
    return relay_.startRequest(shared_from_this(), std::move(header), std::move(body));
  }
  const Relay::Options& options() const { return relay_.opt_; }
  const std::string& version() const { return relay_.version_; }

  // The counts, from the I/O thread.
  void holdRequest(size_t n) {
    std::lock_guard lock(heldMu_);
    requestBytes_ += n;
    noteHeld();
  }
  // An answer of the I/O thread's own (503): queued at once, never waited for.
  void holdAnswer(size_t n, size_t requestBytes) {
    std::lock_guard lock(heldMu_);
    requestBytes_ -= std::min(requestBytes, requestBytes_);
    answerBytes_ += n;
    noteHeld();
  }
  void answerWritten(size_t n) {
    {
      std::lock_guard lock(heldMu_);
      answerBytes_ -= std::min(n, answerBytes_);
    }
    heldCv_.notify_all();
  }
  bool holdsTooMuch() const {
    std::lock_guard lock(heldMu_);
    return requestBytes_ + answerBytes_ >= options().maxHeldBytes;
  }
  void pausedReading() { ++relay_.readPauses_; }
  // Request threads waiting with an answer give up; from the I/O thread when the session ends.
  void markEnded() {
    {
      std::lock_guard lock(heldMu_);
      over_ = true;
    }
    heldCv_.notify_all();
  }

  Relay& relay_;
  asio::io_context io_;  // first in, last out: the stream below runs on it
  Result<void> result_;

 private:
  bool answerFits(size_t n) const {
    return answerBytes_ == 0 || answerBytes_ + n <= options().maxHeldBytes;
  }
  void noteHeld() {
    raiseTo(relay_.peakHeld_, requestBytes_ + answerBytes_);
    raiseTo(relay_.peakAnswers_, answerBytes_);
  }
  static void raiseTo(std::atomic<size_t>& peak, size_t v) {
    size_t seen = peak.load();
    while (v > seen && !peak.compare_exchange_weak(seen, v)) {
    }
  }
  void nudgeReader() {
    asio::post(io_, [w = weak_from_this()] {
      if (auto s = w.lock()) s->resumeReading();
    });
  }

  mutable std::mutex heldMu_;
  std::condition_variable heldCv_;
  size_t requestBytes_ = 0;
  size_t answerBytes_ = 0;
  bool over_ = false;  // the session has ended: nothing is queued any more
};

namespace {

// The session over one kind of stream: plain TCP for ws, TLS over TCP for wss.
template <class Stream>
class Conn final : public Relay::Session {
 public:
  using Base = Relay::Session;

  Conn(Relay& relay, Endpoint ep, std::string token, ssl::context* tls)
      : Base(relay),
        ep_(std::move(ep)),
        token_(std::move(token)),
        resolver_(io_),
        ws_(makeStream(tls)),
        dialTimer_(io_),
        readTimer_(io_),
        writeTimer_(io_),
        pingTimer_(io_),
        closeTimer_(io_) {}

 private:
  Stream makeStream(ssl::context* tls) {
    // Plain TCP sessions are made with a null tls, so only the other branch may dereference it.
    if constexpr (std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
      return Stream(io_);
    } else {
      return Stream(io_, *tls);
    }
  }

  // Handlers capture this pointer, so the session outlives each operation still pending. It needs
  // an existing shared_ptr owner and so cannot be used in the constructor.
  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Ends the session with err (the first reason given wins) and closes the socket, which fails
  // every operation still pending.
  void end(std::optional<Error> err) {
    if (!ended_) {
      ended_ = true;
      if (err) result_ = tl::unexpected<Error>(std::move(*err));
      markEnded();
    }
    beast::error_code ec;
    resolver_.cancel();
    dialTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    closeTimer_.cancel();
    socket().close(ec);
    if (!writing_) queue_.clear();
  }

  Error failure(std::string_view what, const beast::error_code& ec) {
    return Error{Errc::Internal, std::string(what) + ": " + ec.message()};
  }

  std::string dialName() const { return (ep_.tls ? "wss://" : "ws://") + ep_.hostHeader; }

  void start() override {
    // One deadline covers name lookup, connecting, the proxy, TLS, the upgrade and sending the
    // hello; only the hello's completion cancels it.
    dialTimer_.expires_after(options().handshakeTimeout);
    dialTimer_.async_wait([s = self()](beast::error_code ec) {
      if (ec || s->greetedYet_) return;
      s->end(Error{Errc::Internal, "dial " + s->dialName() + ": handshake timed out after " +
                                       seconds(s->options().handshakeTimeout)});
    });
    std::string host = ep_.host;
    std::string port = ep_.port;
    // With a proxy, only the address that is dialled changes. ep_ keeps the service's own name,
    // which the tunnel request, TLS and the Host header still need.
    if (const std::string proxy = ProxyFor(ep_.tls, ep_.host); !proxy.empty()) {
      auto p = proxyOf(proxy);
      if (!p) return end(Error{Errc::Internal, "dial " + dialName() + ": " + p.error().text});
      proxy_ = std::move(*p);
      host = proxy_->host;
      port = proxy_->port;
    }
    resolver_.async_resolve(
        host, port, [s = self()](beast::error_code ec, tcp::resolver::results_type r) {
          if (s->ended_) return;
          if (ec) return s->end(s->failure("dial " + s->via(), ec));
          asio::async_connect(s->socket(), r, [s](beast::error_code ec2, const tcp::endpoint&) {
            if (s->ended_) return;
            if (ec2) return s->end(s->failure("dial " + s->via(), ec2));
            // Answers are small messages written as they finish; waiting to fill segments
            // would hold each one back for the service's delayed acknowledgement.
            beast::error_code ignored;
            s->socket().set_option(tcp::no_delay(true), ignored);
            if (s->proxy_) return s->tunnel();
            s->secure();
          });
        });
  }

  std::string via() const {
    return proxy_ ? dialName() + " through proxy " + proxy_->host + ":" + proxy_->port : dialName();
  }

  // Asks the proxy for a tunnel to the service; TLS and the WebSocket then run inside it.
  void tunnel() {
    // A colon in the host means an IPv6 address, which needs its brackets back so the port can be
    // told apart.
    const std::string authority = ep_.host.find(':') != std::string::npos
                                      ? "[" + ep_.host + "]:" + ep_.port
                                      : ep_.host + ":" + ep_.port;
    auto req =
        std::make_shared<http::request<http::empty_body>>(http::verb::connect, authority, 11);
    req->set(http::field::host, authority);
    if (!proxy_->authorization.empty()) {
      req->set(http::field::proxy_authorization, proxy_->authorization);
    }
    // The request, and below it the parser and buffer, are held by the handlers because Beast uses
    // them until the operation completes.
    http::async_write(socket(), *req, [s = self(), req](beast::error_code ec, size_t) {
      if (s->ended_) return;
      if (ec) return s->end(s->failure("dial " + s->via(), ec));
      auto parser = std::make_shared<http::response_parser<http::empty_body>>();
      parser->skip(true);  // an answer to CONNECT has no body, whatever its headers say
      auto buf = std::make_shared<beast::flat_buffer>();
      http::async_read_header(
          s->socket(), *buf, *parser, [s, parser, buf](beast::error_code ec2, size_t) {
            if (s->ended_) return;
            if (ec2) return s->end(s->failure("dial " + s->via(), ec2));
            const unsigned status = parser->get().result_int();
            // Only 200 opens the tunnel. Anything buffered past the answer's header is dropped
            // with buf; in TLS and in a WebSocket upgrade the client speaks first, so the service
            // has nothing to send yet.
            if (status != 200) {
              return s->end(Error{Errc::Internal, "dial " + s->via() + ": the proxy answered " +
                                                      std::to_string(status)});
            }
            s->secure();
          });
    });
  }

  void secure() {
    if constexpr (std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
      upgrade();
    } else {
      auto& tls = ws_.next_layer();
      // The name goes out for the server to pick its certificate, and the certificate must be
      // for that name.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str())) {
        return end(Error{Errc::Internal, "dial " + dialName() + ": cannot set the TLS host name"});
      }
      // Both settings are needed: verify_peer checks the certificate's chain, and the callback
      // checks that it was issued for ep_.host. Through a proxy that is still the service's name,
      // not the proxy's.
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(ep_.host));
      tls.async_handshake(ssl::stream_base::client, [s = self()](beast::error_code ec) {
        if (s->ended_) return;
        if (ec) return s->end(s->failure("dial " + s->dialName() + ": TLS", ec));
        s->upgrade();
      });
    }
  }

  void upgrade() {
    const std::string auth = "Bearer " + token_;
    const std::string agent =
        "Brevanto/" + version() + " (" + std::string(platform::OSName()) + ")";
    ws_.set_option(websocket::stream_base::decorator([auth, agent](websocket::request_type& req) {
      req.set(http::field::authorization, auth);
      req.set(http::field::user_agent, agent);
    }));
    ws_.async_handshake(answer_, ep_.hostHeader, ep_.target, [s = self()](beast::error_code ec) {
      if (s->ended_) return;
      if (ec) {
        const unsigned status = s->answer_.result_int();
        // This code is what makes Relay::Run forget the link instead of retrying, so no other
        // failure may use it.
        if (status == 401) return s->end(Error{Errc::DeviceNotAuthorised, "device not authorised"});
        if (status != 0 && status != 101) {
          return s->end(Error{Errc::Internal, "dial " + s->dialName() + ": bad handshake: HTTP " +
                                                  std::to_string(status)});
        }
        return s->end(s->failure("dial " + s->dialName(), ec));
      }
      s->answer_ = {};
      s->greet();
    });
  }

  void greet() {
    // A longer incoming message fails the read and so ends the session.
    ws_.read_message_max(options().maxMessage);
    ws_.binary(true);
    // Captures this rather than self(): the callback is stored inside ws_, and a shared pointer
    // there would make the session own itself. Beast calls it while a read is in progress, so
    // pongs are noticed only because readNext keeps a read pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armRead();
    });
    proto::Header hello;
    hello.type = "hello";
    hello.version = version();
    auto frame = proto::Encode(hello, {});
    if (!frame) return end(frame.error());
    // The hello is the first frame on the connection. Reading, pinging and the connected flag wait
    // until it is written, so no request can be answered ahead of it.
    queue_.push_back({Out::Data, std::move(*frame), [s = self()](beast::error_code ec) {
                        if (ec || s->ended_) return;  // end() already holds the write error
                        s->greetedYet_ = true;
                        s->dialTimer_.cancel();
                        s->greeted();
                        s->armRead();
                        s->armPing();
                        s->readNext();
                      }});
    writeNext();
  }

  // The read deadline, renewed by every message and pong.
  void armRead() {
    if (ended_) return;
    readTimer_.expires_after(options().readTimeout);
    readTimer_.async_wait([s = self()](beast::error_code ec) {
      // Renewing a timer cannot recall a handler that is already queued with success. Such a late
      // handler finds an expiry in the future and returns, instead of ending a live session.
      if (ec || s->ended_ || s->readTimer_.expiry() > std::chrono::steady_clock::now()) return;
      s->end(Error{Errc::Internal,
                   "read: nothing from the service in " + seconds(s->options().readTimeout)});
    });
  }

  // A ping's pong renews the read deadline, so pingInterval must be shorter than readTimeout or a
  // quiet but healthy connection would be ended.
  void armPing() {
    if (ended_) return;
    pingTimer_.expires_after(options().pingInterval);
    pingTimer_.async_wait([s = self()](beast::error_code ec) {
      if (ec || s->ended_) return;
      s->queue_.push_back({Out::Ping, {}, {}});
      if (!s->writing_) s->writeNext();
      s->armPing();
    });
  }

  void readNext() {
    ws_.async_read(in_, [s = self()](beast::error_code ec, size_t) {
      if (s->ended_) return;
      if (ec) {
        if (ec == websocket::error::closed) {
          const auto& why = s->ws_.reason();
          return s->end(Error{Errc::Internal, "read: the service closed the connection (" +
                                                  std::to_string(why.code) + " " +
                                                  std::string(why.reason.c_str()) + ")"});
        }
        return s->end(s->failure("read", ec));
      }
      s->armRead();
      if (s->ws_.got_binary()) s->dispatch();
      s->in_.consume(s->in_.size());
      // A rare large message should not keep its buffer for the rest of the session.
      if (s->in_.capacity() > 1024 * 1024) s->in_.shrink_to_fit();
      if (s->holdsTooMuch()) {
        // The next frames stay in the socket until the writer has sent enough of what is held.
        s->readPaused_ = true;
        s->pausedReading();
        return;
      }
      s->readNext();
    });
  }

  void resumeReading() override {
    if (!readPaused_ || ended_ || holdsTooMuch()) return;
    readPaused_ = false;
    readNext();
  }

  // Malformed frames and frames of other types are ignored, as are text messages.
  void dispatch() {
    const auto data = in_.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    auto frame = proto::Decode(bytes);
    if (!frame || frame->header.type != "req") return;
    const uint64_t id = frame->header.id;
    const size_t bodyBytes = frame->body.size();
    holdRequest(bodyBytes);
    if (!requestArrived(std::move(frame->header), std::string(frame->body))) {
      std::string busy = answerBusy(id);
      holdAnswer(busy.size(), bodyBytes);
      queueFrame(std::move(busy));
    }
  }

  void queueFrame(std::string frame) override {
    const size_t n = frame.size();
    if (ended_ || closing_) return answerWritten(n);
    queue_.push_back({Out::Data, std::move(frame), {}, n});
    if (!writing_) writeNext();
    resumeReading();
  }

  // The one writer: one frame, ping or close at a time, each under its own deadline.
  void writeNext() {
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The reference and the bytes behind it must hold until written(). Adding to the back of a
    // deque leaves its existing elements in place, which a vector would not promise.
    Out& o = queue_.front();
    const milliseconds limit = o.kind == Out::Data   ? options().writeTimeout
                               : o.kind == Out::Ping ? options().pingWriteTimeout
                                                     : options().closeTimeout;
    writeTimer_.expires_after(limit);
    writeTimer_.async_wait([s = self(), limit](beast::error_code ec) {
      if (ec || s->ended_ || s->writeTimer_.expiry() > std::chrono::steady_clock::now()) return;
      s->end(Error{Errc::Internal, "write: timed out after " + seconds(limit)});
    });
    auto done = [s = self()](beast::error_code ec, size_t = 0) { s->written(ec); };
    switch (o.kind) {
      case Out::Data:
        ws_.async_write(asio::buffer(o.bytes), done);
        break;
      case Out::Ping:
        ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Close:
        ws_.async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                        [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  void written(beast::error_code ec) {
    writeTimer_.cancel();
    Out o = std::move(queue_.front());
    queue_.pop_front();
    writing_ = false;
    answerWritten(o.held);
    if (o.done) o.done(ec);
    if (ended_) {
      queue_.clear();
      return;
    }
    if (o.kind == Out::Close) return end(std::nullopt);
    if (ec) return end(failure("write", ec));
    // While reading waits for the writer, nothing renews the read deadline but the writes the
    // service takes.
    if (readPaused_) armRead();
    writeNext();
    resumeReading();
  }

  // The agent is stopping: a live connection gets the close frame ahead of anything still
  // queued, and the socket is closed 1 s later whatever the service does.
  void shutdown() override {
    if (ended_) return;
    // Before the hello is out there is no settled WebSocket to close politely, so the dial is
    // simply abandoned.
    if (!greetedYet_) return end(Error{Errc::Internal, "stopped"});
    closing_ = true;
    // The entry being written stays, as its bytes are in use: a queue of A (under way), B and C
    // becomes A and the close frame.
    const auto at = writing_ ? std::next(queue_.begin()) : queue_.begin();
    queue_.erase(at, queue_.end());
    queue_.push_back({Out::Close, {}, {}});
    // This deadline runs from now and so also covers the write under way, unlike the one writeNext
    // sets when the close frame's turn comes.
    closeTimer_.expires_after(options().closeTimeout);
    closeTimer_.async_wait([s = self()](beast::error_code ec) {
      if (!ec) s->end(std::nullopt);
    });
    if (!writing_) writeNext();
  }

  struct Out {
    enum Kind { Data, Ping, Close } kind;
    std::string bytes;
    std::function<void(beast::error_code)> done;
    size_t held = 0;  // what the session stops holding once this is written
  };

  Endpoint ep_;
  std::optional<Proxy> proxy_;
  std::string token_;
  tcp::resolver resolver_;
  Stream ws_;
  websocket::response_type answer_;
  beast::flat_buffer in_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool readPaused_ = false;  // held too much: the next read waits for the writer
  bool greetedYet_ = false;
  bool closing_ = false;
  bool ended_ = false;
  asio::steady_timer dialTimer_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer closeTimer_;
};

}  // namespace

Relay::Relay(std::shared_ptr<Config> cfg, std::string version, RelayHandler handler,
             std::function<void()> forgetLink)
    : Relay(std::move(cfg), std::move(version), std::move(handler), std::move(forgetLink),
            Options{}) {}

Relay::Relay(std::shared_ptr<Config> cfg, std::string version, RelayHandler handler,
             std::function<void()> forgetLink, Options options)
    : cfg_(std::move(cfg)),
      version_(std::move(version)),
      handler_(std::move(handler)),
      forgetLink_(forgetLink ? std::move(forgetLink) : [] {}),
      opt_(std::move(options)) {
  // Unset hooks get working defaults, so the rest of the class calls them without checking.
  if (!opt_.now) opt_.now = SystemClock();
  if (!opt_.jitter) {
    // Shared because std::function copies its target: copies of the hook then draw from one
    // generator instead of repeating the same sequence.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    opt_.jitter = [rng](milliseconds upTo) {
      std::uniform_int_distribution<int64_t> pick(0, upTo.count());
      return milliseconds(pick(*rng));
    };
  }
  if (!opt_.retryWait) opt_.retryWait = [](milliseconds d) { return d; };
}

Relay::~Relay() { Stop(); }

// Does nothing while a loop thread is already held. runMu_ keeps Start and Stop from touching
// loop_ at the same time.
void Relay::Start() {
  std::lock_guard lock(runMu_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { GuardThread("relay", [&] { Run(stop); }); });
}

void Relay::Stop() {
  requestsStop_.request_stop();
  {
    std::lock_guard lock(runMu_);
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  // Requests still queued are dropped: their answers would go to a session that has ended.
  std::vector<std::jthread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(tasksMu_);
    stopping_ = true;
    workers.swap(workers_);
    dropped.swap(jobs_);
  }
  tasksCv_.notify_all();
  for (std::jthread& t : workers) {
    if (t.joinable()) t.join();
  }
}

// Cuts the current wait short. kicked_ stays set until a wait consumes it, so a kick during a
// session is not lost but skips the next wait; it does not end the session.
void Relay::Kick() {
  {
    std::lock_guard lock(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

// Returns false only when a stop was requested; a kick and a full wait look the same to the
// caller.
bool Relay::wait(std::stop_token stop, milliseconds d) {
  std::unique_lock lock(kickMu_);
  kickCv_.wait_for(lock, stop, d, [this] { return kicked_; });
  kicked_ = false;
  return !stop.stop_requested();
}

void Relay::Run(std::stop_token stop) {
  milliseconds delay = kFirstDelay;
  while (!stop.stop_requested()) {
    // Taken anew on each turn, so a new token or base URL takes effect at the next dial, not in a
    // running session.
    const ConfigData snap = cfg_->Snapshot();
    if (snap.deviceToken.empty()) {
      if (!wait(stop, opt_.unlinkedWait)) return;
      continue;
    }
    const TimePoint began = opt_.now();
    const Result<void> ended = session(stop, snap);
    connected_.store(false);
    if (!ended && ended.error().code == Errc::DeviceNotAuthorised) {
      Log("relay: device no longer authorised; unlinking");
      // The next turn starts without a wait, so forgetLink_ must have removed the token from the
      // configuration by the time it returns.
      forgetLink_();
      continue;
    }
    if (stop.stop_requested()) return;
    if (!ended) Log("relay: {}", ended.error().text);
    // With the default hooks, quick failures wait 1 s, 2 s, 4 s and so on up to 32 s, then 60 s,
    // since 64 is capped, each plus up to half as much again. After a session of more than 60 s, d
    // is 1 s again and the next delay 2 s.
    const milliseconds d = opt_.now() - began > kHeldSession ? kFirstDelay : delay;
    const milliseconds wanted = d + opt_.jitter(d / 2);
    if (!wait(stop, opt_.retryWait(wanted))) return;
    delay = std::min(2 * d, kLongestDelay);
  }
}

Result<void> Relay::session(std::stop_token stop, const ConfigData& snap) {
  auto url = relayURL(snap.cloud);
  if (!url) return tl::unexpected(url.error());
  auto ep = endpointOf(*url);
  if (!ep) return tl::unexpected(ep.error());
  if (!ep->tls) {
    auto conn = std::make_shared<Conn<websocket::stream<tcp::socket>>>(*this, std::move(*ep),
                                                                       snap.deviceToken, nullptr);
    return conn->Run(stop);
  }
  ssl::context tls(ssl::context::tls_client);
  if (auto roots = platform::AddSystemRoots(SSL_CTX_get_cert_store(tls.native_handle())); !roots) {
    return Fail("relay: TLS trust store: " + roots.error().text);
  }
  tls.set_verify_mode(ssl::verify_peer);
  auto conn = std::make_shared<Conn<websocket::stream<ssl::stream<tcp::socket>>>>(
      *this, std::move(*ep), snap.deviceToken, &tls);
  return conn->Run(stop);
}

std::string Relay::serve(const proto::Header& header, std::string_view body, std::stop_token stop) {
  RelayResponse answer;
  if (header.path.starts_with("/api/") && (header.method == "GET" || header.method == "POST")) {
    const std::string url = "http://relay" + header.path;
    const auto u = boost::urls::parse_uri(url);  // views url
    if (!u || u->encoded_host() != "relay") {
      answer.status = 400;
    } else {
      RelayRequest req;
      req.method = header.method;
      req.target = header.path;
      for (const auto& [name, value] : header.headers) {
        req.headers[CanonicalHeaderName(name)] = value;
      }
      req.body = std::string(body);
      req.stop = stop;
      answer = handler_ ? handler_(req) : RelayResponse{404, {}, {}};
    }
  } else {
    answer.status = 404;
  }

  proto::Header out;
  out.type = "res";
  out.id = header.id;
  out.status = answer.status;
  for (std::string_view name : kPassedHeaders) {
    for (const auto& [k, v] : answer.headers) {
      if (EqualAsciiFold(k, name) && !v.empty()) out.headers[std::string(name)] = v;
    }
  }
  auto frame = proto::Encode(out, answer.body);
  return frame ? std::move(*frame) : answer500(header.id);
}

void Relay::work() {
  std::unique_lock lock(tasksMu_);
  for (;;) {
    // Idle here, and counted so by whoever started or freed this thread.
    tasksCv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (stopping_) {
      --idle_;
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    job = nullptr;  // lets go of the session before waiting
    lock.lock();
    ++idle_;
  }
}

bool Relay::submit(std::function<void()> job) {
  std::lock_guard lock(tasksMu_);
  if (stopping_) return false;
  const size_t pool = static_cast<size_t>(std::max(1, opt_.workers));
  if (jobs_.size() >= idle_ && workers_.size() < pool) {
    ++idle_;  // the new thread starts idle and finds the job waiting
    try {
      workers_.push_back(startThread_([this] { GuardThread("relay request", [&] { work(); }); }));
    } catch (const std::exception& e) {
      // Out of threads for now: the request waits for a running one, or is answered busy.
      --idle_;
      Log("relay: cannot start a request thread: {}", e.what());
    }
  }
  // Without any thread a queued request would never run.
  if (jobs_.size() >= idle_ && (workers_.empty() || jobs_.size() - idle_ >= opt_.maxQueued)) {
    return false;
  }
  jobs_.push_back(std::move(job));
  tasksCv_.notify_one();
  return true;
}

bool Relay::startRequest(std::shared_ptr<Session> session, proto::Header header, std::string body) {
  return submit([this, session = std::move(session), h = std::move(header), b = std::move(body),
                 stop = requestsStop_.get_token()] {
    GuardThread("relay request", [&] {
      session->WaitForRoom();
      std::string frame;
      try {
        frame = serve(h, b, stop);
      } catch (const std::exception& e) {
        Log("relay: request {} {:?} panicked: {}", h.method, h.path, e.what());
        frame = answer500(h.id);
      } catch (...) {
        Log("relay: request {} {:?} panicked: {}", h.method, h.path, "unknown exception");
        frame = answer500(h.id);
      }
      session->Send(std::move(frame), b.size());
    });
  });
}

}  // namespace brevanto
