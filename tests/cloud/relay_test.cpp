// The relay against the cloud service double over a real WebSocket on loopback, with a handler
// of the test's own in place of the phone routes.
#include "cloud/relay.h"
#include "cloud/relay_testing.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/platform.h"
#include "support/fake_cloud.h"
#include "support/fakes.h"
#include "support/socket.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace brevanto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testkit::CloudAnswer;
using testkit::FakeCloudService;
using testkit::RelayAnswer;

bool waitFor(const std::function<bool()>& pred, milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The program's log lines, readable while other threads log.
class LogLines {
 public:
  LogLines()
      : old_(spdlog::default_logger()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    auto logger = std::make_shared<spdlog::logger>("relay-test", sink_);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~LogLines() { spdlog::set_default_logger(old_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& line, milliseconds limit = 5s) const {
    return waitFor([&] { return Has(line); }, limit);
  }
  // The lines that begin with prefix.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> old_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts how many handlers run at once and on how many threads.
class Concurrency {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, ++running_);
    threads_.insert(std::this_thread::get_id());
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --running_;
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  int running_ = 0;
  int peak_ = 0;
  std::set<std::thread::id> threads_;
};

std::string greeting(const std::string& version) {
  const std::string h = R"({"t":"hello","v":")" + version + R"("})";
  return std::string({'\0', '\0', '\0', static_cast<char>(h.size())}) + h;
}

// A frame built by hand: the 4-byte length and the JSON header.
std::string rawFrame(const std::string& header, const std::string& body = {}) {
  const auto n = static_cast<uint32_t>(header.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + header + body;
}

RelayResponse echo(const RelayRequest& r) {
  std::string headers;
  for (const auto& [k, v] : r.headers) headers += k + "=" + v + ";";
  return {
      200, {{"Content-Type", "text/plain"}}, r.method + " " + r.target + " " + headers + r.body};
}

class RelayTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  LogLines log;
  FakeCloudService cloud;
  std::shared_ptr<Config> cfg;
  std::atomic<int> forgets{0};
  Relay::Options opt;
  // How the relay starts its request threads; none: as the program does.
  std::function<std::jthread(std::function<void()> body)> startThread;
  std::mutex delaysMu;
  std::vector<milliseconds> delays;  // the retry delays the relay asked for
  std::unique_ptr<Relay> relay;
  Gate gate;  // opened before the relay stops, so that no handler waits at it then
  Concurrency c;

  void SetUp() override {
    ASSERT_TRUE(cloud.Ok());
    cfg = *LoadConfig(tmp.AddDir("data"), tmp.AddDir("home"));
    cfg->ChangeInMemory([&](ConfigData& d) {
      d.cloud = cloud.URL();
      d.deviceToken = "tok";
    });
    cloud.SetToken("tok");
    // Retries come at once, so a test that ends a session sees the next one within moments.
    opt.retryWait = [this](milliseconds d) {
      std::lock_guard lock(delaysMu);
      delays.push_back(d);
      return 10ms;
    };
  }
  void TearDown() override {
    gate.Open();
    if (relay) relay->Stop();
    if (HasFailure()) {
      for (const auto& l : log.Lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
  }

  void start(RelayHandler handler = echo) {
    relay = std::make_unique<Relay>(
        cfg, "1.0.0", std::move(handler),
        [this] {
          ++forgets;
          cfg->ChangeInMemory([](ConfigData& d) { d.deviceToken.clear(); });
        },
        opt);
    if (startThread) RelayTesting::SetStartThread(*relay, startThread);
    relay->Start();
  }
  void startConnected(RelayHandler handler = echo) {
    start(std::move(handler));
    ASSERT_TRUE(cloud.Relay().WaitSessions(1));
  }
  std::vector<milliseconds> delaysSoFar() {
    std::lock_guard lock(delaysMu);
    return delays;
  }
  RelayAnswer ask(const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = {}) {
    auto a = cloud.Forward(method, target, headers, body, 5s);
    EXPECT_TRUE(a.has_value()) << method << " " << target;
    return a.value_or(RelayAnswer{});
  }
};

TEST(RelayURL, FollowsTheBaseURL) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://cloud.example.com", "wss://cloud.example.com/api/v1/relay"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/relay"},
      {"https://cloud.example.com/", "wss://cloud.example.com/api/v1/relay"},
      {"https://cloud.example.com///", "wss://cloud.example.com/api/v1/relay"},
      {"https://example.com/cloud/", "wss://example.com/cloud/api/v1/relay"},
      {"wss://cloud.example.com", "wss://cloud.example.com/api/v1/relay"},
      {"ftp://cloud.example.com", "ftp://cloud.example.com/api/v1/relay"},
      // Schemes in any case are the same schemes.
      {"HTTPS://cloud.example.com", "wss://cloud.example.com/api/v1/relay"},
      {"Https://cloud.example.com/", "wss://cloud.example.com/api/v1/relay"},
      {"HTTP://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/relay"},
      {"WSS://cloud.example.com", "wss://cloud.example.com/api/v1/relay"},
      {"Ws://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = relayURL(c.base);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(*url, c.want);
  }
  for (const char* bad : {"http://[::1", "http://exa mple.com", "://cloud.example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(relayURL(bad));
  }
}

TEST(RelayProxy, ComesFromTheEnvironmentAsForTheRESTClient) {
  testkit::ScopedEnv a("https_proxy", nullptr), b("HTTPS_PROXY", nullptr), c("http_proxy", nullptr),
      d("all_proxy", nullptr), e("ALL_PROXY", nullptr), f("no_proxy", nullptr),
      g("NO_PROXY", nullptr);
  EXPECT_EQ(ProxyFor(true, "cloud.example.com"), "");
  {
    testkit::ScopedEnv all("ALL_PROXY", "http://fallback:3128");
    EXPECT_EQ(ProxyFor(true, "cloud.example.com"), "http://fallback:3128");
    testkit::ScopedEnv upper("HTTPS_PROXY", "http://upper:3128");
    EXPECT_EQ(ProxyFor(true, "cloud.example.com"), "http://upper:3128");
    testkit::ScopedEnv lower("https_proxy", "http://lower:3128");
    EXPECT_EQ(ProxyFor(true, "cloud.example.com"), "http://lower:3128");
    EXPECT_EQ(ProxyFor(false, "cloud.example.com"), "http://fallback:3128");
    testkit::ScopedEnv plain("http_proxy", "http://plain:8080");
    EXPECT_EQ(ProxyFor(false, "cloud.example.com"), "http://plain:8080");

    struct Case {
      const char* noProxy;
      const char* host;
      bool bypass;
    } cases[] = {
        {"*", "cloud.example.com", true},
        {"example.com", "cloud.example.com", true},
        {".example.com", "cloud.example.com", true},
        {"other.org, EXAMPLE.com", "Cloud.Example.Com", true},
        {"ample.com", "cloud.example.com", false},
        {"cloud.example.com.evil", "cloud.example.com", false},
        {"127.0.0.1", "127.0.0.1", true},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.noProxy) + " / " + k.host);
      testkit::ScopedEnv none("no_proxy", k.noProxy);
      EXPECT_EQ(ProxyFor(true, k.host).empty(), k.bypass);
    }
  }
}

// A proxy that opens one CONNECT tunnel and pumps bytes through it both ways.
class ConnectProxy {
 public:
  ConnectProxy() : listener_(testkit::TestSocket::Listen()) {
    EXPECT_TRUE(listener_.Ok());
    port_ = listener_.Port();
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    {
      // Shutting the tunnel down wakes the threads blocked in reading it.
      std::lock_guard lock(mu_);
      stop_ = true;
      client_.ShutdownBoth();
      upstream_.ShutdownBoth();
    }
    thread_.join();
    if (pump_.joinable()) pump_.join();
  }
  int Port() const { return port_; }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    testkit::TestSocket c;
    while (!c.Ok()) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      c = listener_.Accept(std::chrono::milliseconds(50));
    }
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && c.Receive(&ch, 1) == 1) head += ch;
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    const size_t colon = head.find(':');
    const int target = std::atoi(head.c_str() + colon + 1);
    testkit::TestSocket u = testkit::TestSocket::Connect(target);
    {
      std::lock_guard lock(mu_);
      request_ = head;
      client_ = std::move(c);
      upstream_ = std::move(u);
      if (stop_ || !upstream_.Ok()) return;
    }
    if (!client_.SendAll("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    pump_ = std::thread([this] { copy(upstream_, client_); });
    copy(client_, upstream_);
  }
  static void copy(testkit::TestSocket& from, testkit::TestSocket& to) {
    char buf[65536];
    for (;;) {
      const long n = from.Receive(buf, sizeof buf);
      if (n <= 0 || !to.SendAll(std::string(buf, static_cast<size_t>(n)))) break;
    }
    to.ShutdownSend();
  }

  testkit::TestSocket listener_;
  int port_ = 0;
  bool stop_ = false;
  testkit::TestSocket client_;
  testkit::TestSocket upstream_;
  std::thread thread_;
  std::thread pump_;
  std::mutex mu_;
  std::string request_;
};

TEST_F(RelayTest, GoesThroughTheProxyTheEnvironmentNames) {
  ConnectProxy proxy;
  testkit::ScopedEnv noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
  testkit::ScopedEnv viaProxy(
      "http_proxy", ("http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  startConnected();
  const std::string authority = "127.0.0.1:" + std::to_string(cloud.Port());
  EXPECT_EQ(proxy.Request(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                 "\r\nProxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n\r\n");
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  relay->Stop();  // before the environment is put back, which the relay reads when it dials
}

// A TLS server on loopback with a certificate of its own making, which no trust store knows.
class SelfSignedTLS {
 public:
  SelfSignedTLS() : tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(s), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
    });
  }
  ~SelfSignedTLS() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RelayTest, RefusesAServiceWhoseCertificateIsNotTrusted) {
  SelfSignedTLS server;
  cfg->ChangeInMemory(
      [&](ConfigData& d) { d.cloud = "https://127.0.0.1:" + std::to_string(server.Port()); });
  start();
  const std::string prefix =
      "relay: dial wss://127.0.0.1:" + std::to_string(server.Port()) + ": TLS: ";
  ASSERT_TRUE(waitFor([&] { return !log.Starting(prefix).empty(); }));
  EXPECT_NE(log.Starting(prefix).at(0).find("certificate verify failed"), std::string::npos)
      << log.Starting(prefix).at(0);
  EXPECT_FALSE(relay->Connected());
  relay->Stop();
}

TEST_F(RelayTest, TrustsAServiceCertifiedByAnAuthorityTheSystemTrusts) {
  const testkit::TrustedTestCA ca;
  if (!ca.Here()) return;
  testkit::TLSFront front(ca, cloud.Port());
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = front.URL(); });
  startConnected();
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_TRUE(log.Starting("relay: dial").empty()) << log.Starting("relay: dial").at(0);
  relay->Stop();
}

TEST_F(RelayTest, ConnectsWithTheSchemeInCapitals) {
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = "HTTP" + cloud.URL().substr(4); });
  startConnected();
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
}

TEST_F(RelayTest, GreetsFirstWithTheBearerTokenAndUserAgent) {
  startConnected();
  EXPECT_EQ(cloud.Relay().Greetings().at(0), greeting("1.0.0"));
  const auto handshakes = cloud.Requests("/api/v1/relay");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(handshakes[0].Header("User-Agent"),
            "Brevanto/1.0.0 (" + std::string(platform::OSName()) + ")");
  EXPECT_TRUE(waitFor([&] { return relay->Connected(); }));
  EXPECT_TRUE(log.Has("relay: connected"));
}

TEST_F(RelayTest, OnlyGetAndPostUnderApiReachTheHandler) {
  std::atomic<int> calls{0};
  startConnected([&](const RelayRequest& r) {
    ++calls;
    return echo(r);
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool reaches;
  } cases[] = {
      {"GET", "/api/queue?deck=all&n=5&exclude=3,4", 200, true},
      {"POST", "/api/decide", 200, true},
      {"GET", "/m", 404, false},
      {"GET", "/assets/app.js", 404, false},
      {"GET", "/local/state", 404, false},
      {"GET", "/api", 404, false},
      {"HEAD", "/api/status", 404, false},
      {"PUT", "/api/decide", 404, false},
      {"DELETE", "/api/decide", 404, false},
      {"get", "/api/status", 404, false},
      {"GET", "/api/a b", 400, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    const int before = calls.load();
    const RelayAnswer a = ask(tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(calls.load() - before, tc.reaches ? 1 : 0);
    if (tc.reaches) {
      EXPECT_EQ(a.body, std::string(tc.method) + " " + tc.target + " ");
    } else {
      EXPECT_EQ(a.body, "");
      EXPECT_TRUE(a.headers.empty());
    }
  }
}

TEST_F(RelayTest, PassesHeadersInCanonicalFormAndOnlyThreeBack) {
  startConnected([](const RelayRequest& r) {
    RelayResponse out = echo(r);
    out.status = 201;
    out.headers = {
        {"content-type", "image/jpeg"}, {"Cache-Control", "private, max-age=86400"},
        {"Content-Disposition", ""},    {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Content-Length", "3"},        {"Set-Cookie", "a=b"}};
    return out;
  });
  const RelayAnswer a =
      ask("POST", "/api/decide", {{"content-type", "application/json"}, {"x-BREVANTO", "1"}},
          R"({"id":1})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.headers,
            (std::map<std::string, std::string>{{"Cache-Control", "private, max-age=86400"},
                                                {"Content-Type", "image/jpeg"}}));
  EXPECT_EQ(a.body, R"(POST /api/decide Content-Type=application/json;X-Brevanto=1;{"id":1})");
}

TEST_F(RelayTest, ASlowRequestHoldsUpNoOther) {
  startConnected([&](const RelayRequest& r) {
    if (r.target == "/api/slow") gate.Wait();
    return echo(r);
  });
  const auto slow = cloud.Relay().Send("GET", "/api/slow");
  const auto fast = cloud.Relay().Send("GET", "/api/fast");
  ASSERT_TRUE(slow && fast);
  ASSERT_TRUE(cloud.Relay().WaitAnswer(*fast));
  EXPECT_FALSE(cloud.Relay().WaitAnswer(*slow, 50ms));
  gate.Open();
  ASSERT_TRUE(cloud.Relay().WaitAnswer(*slow));
  EXPECT_EQ(cloud.Relay().AnswerOrder(), (std::vector<uint64_t>{*fast, *slow}));
}

// Threads left idle by answered requests are taken again; once they are all busy a new
// request still gets a thread of its own while the pool has room for one.
TEST_F(RelayTest, RequestsAfterEarlierOnesAnsweredStillRunSideBySide) {
  startConnected([&](const RelayRequest& r) {
    if (r.target == "/api/slow") gate.Wait();
    return echo(r);
  });
  std::vector<uint64_t> warm;
  for (int i = 0; i < 3; ++i) warm.push_back(*cloud.Relay().Send("GET", "/api/fast"));
  for (uint64_t id : warm) ASSERT_TRUE(cloud.Relay().WaitAnswer(id));
  std::vector<uint64_t> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(*cloud.Relay().Send("GET", "/api/slow"));
  const auto fast = cloud.Relay().Send("GET", "/api/fast");
  ASSERT_TRUE(fast);
  ASSERT_TRUE(cloud.Relay().WaitAnswer(*fast));
  EXPECT_FALSE(cloud.Relay().WaitAnswer(slow.front(), 50ms));
  gate.Open();
  for (uint64_t id : slow) ASSERT_TRUE(cloud.Relay().WaitAnswer(id));
}

const std::string kBusy = "{\"error\":\"Brevanto is busy; try again in a moment.\"}\n";

TEST_F(RelayTest, BeyondThePoolRequestsWaitAndAFullQueueIsAnsweredBusy) {
  opt.workers = 2;
  opt.maxQueued = 3;
  startConnected([&](const RelayRequest& r) {
    if (r.target == "/api/slow") {
      c.Enter();
      gate.Wait();
      c.Leave();
    }
    return echo(r);
  });
  std::vector<uint64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(*cloud.Relay().Send("GET", "/api/slow"));
  // Two run, three wait, and the rest are told at once.
  for (int i = 5; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto a = cloud.Relay().WaitAnswer(ids[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->headers,
              (std::map<std::string, std::string>{{"Cache-Control", "no-store"},
                                                  {"Content-Type", "application/json"}}));
    EXPECT_EQ(a->body, kBusy);
  }
  ASSERT_TRUE(waitFor([&] { return c.Running() == 2; }));
  gate.Open();
  for (int i = 0; i < 5; ++i) {
    auto a = cloud.Relay().WaitAnswer(ids[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(c.Peak(), 2);
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_EQ(cloud.Relay().Sessions(), 1);
}

TEST_F(RelayTest, ManyRequestsInFlightRunOnNoMoreThreadsThanThePool) {
  opt.workers = 4;
  startConnected([&](const RelayRequest& r) {
    c.Enter();
    std::this_thread::sleep_for(1ms);  // some work, so that requests overlap
    c.Leave();
    return echo(r);
  });
  std::vector<uint64_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(*cloud.Relay().Send("GET", "/api/status"));
  for (uint64_t id : ids) {
    auto a = cloud.Relay().WaitAnswer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_LE(c.Peak(), 4);
  EXPECT_LE(c.Threads(), 4u);
}

TEST_F(RelayTest, AThreadThatCannotStartIsABusyAnswer) {
  opt.workers = 2;
  std::atomic<bool> noThreads{true};
  startThread = [&](std::function<void()> body) {
    if (noThreads)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    return std::jthread(std::move(body));
  };
  startConnected();
  const RelayAnswer a = ask("GET", "/api/status");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, kBusy);
  EXPECT_EQ(log.Starting("relay: cannot start a request thread: thread").size(), 1u);
  noThreads = false;
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_EQ(cloud.Relay().Sessions(), 1);
}

// A header of more than 64 KiB is not a frame, however good its JSON: it is ignored like any
// malformed frame, and the session goes on.
TEST_F(RelayTest, AFrameHeaderOver64KiBIsIgnored) {
  opt.workers = 1;  // answers then go out in the order the requests came
  std::atomic<int> big{0};
  startConnected([&](const RelayRequest& r) {
    if (r.target == "/api/big") ++big;
    return echo(r);
  });
  const auto header = [](uint64_t id, size_t size) {
    const std::string start =
        R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"GET","p":"/api/big","h":{"X-Pad":")";
    const std::string end = R"("}})";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  ASSERT_TRUE(cloud.Relay().SendRaw(rawFrame(header(1000, 64 * 1024))));
  ASSERT_TRUE(cloud.Relay().SendRaw(rawFrame(header(1001, 64 * 1024 + 1))));
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_EQ(big.load(), 1);
  const auto order = cloud.Relay().AnswerOrder();
  EXPECT_EQ(std::count(order.begin(), order.end(), 1000u), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), 1001u), 0);
  EXPECT_EQ(cloud.Relay().Sessions(), 1);
}

// A service that reads slowly: the answers wait in their request threads, not in a queue that
// grows with every request, and all of them arrive once it reads again.
TEST_F(RelayTest, AnswersQueuedForASlowReaderStayUnderTheCap) {
  opt.maxHeldBytes = 1024 * 1024;
  opt.workers = 2;
  const std::string answer(256 * 1024, 'x');
  startConnected([&](const RelayRequest&) { return RelayResponse{200, {}, answer}; });
  cloud.Relay().PauseReading();
  std::vector<uint64_t> ids;
  // Far more than the socket buffers take in.
  for (int i = 0; i < 64; ++i) ids.push_back(*cloud.Relay().Send("GET", "/api/full/1"));
  ASSERT_TRUE(waitFor([&] { return relay->HeldSoFar().peakAnswerBytes >= 3 * answer.size(); }));
  cloud.Relay().ResumeReading();
  for (uint64_t id : ids) {
    auto a = cloud.Relay().WaitAnswer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body.size(), answer.size());
  }
  EXPECT_LE(relay->HeldSoFar().peakAnswerBytes, opt.maxHeldBytes);
  EXPECT_EQ(cloud.Relay().Sessions(), 1);
}

// Request bodies count too: past the cap the relay reads no further frame until requests have
// been answered.
TEST_F(RelayTest, RequestBodiesPastTheCapStopTheReading) {
  opt.maxHeldBytes = 1024 * 1024;
  opt.workers = 1;
  startConnected([&](const RelayRequest& r) {
    gate.Wait();
    return RelayResponse{200, {}, std::to_string(r.body.size())};
  });
  const std::string body(256 * 1024, 'b');
  std::vector<uint64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(*cloud.Relay().Send("POST", "/api/decide", {}, body));
  ASSERT_TRUE(waitFor([&] { return relay->HeldSoFar().readPauses >= 1; }));
  EXPECT_LE(relay->HeldSoFar().peakBytes, opt.maxHeldBytes + body.size());
  gate.Open();
  for (uint64_t id : ids) {
    auto a = cloud.Relay().WaitAnswer(id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, std::to_string(body.size()));
  }
  EXPECT_LE(relay->HeldSoFar().peakBytes, opt.maxHeldBytes + body.size());
}

TEST_F(RelayTest, AThrowingHandlerIsLoggedAndAnswered500) {
  startConnected([](const RelayRequest& r) -> RelayResponse {
    if (r.target == "/api/boom") throw std::runtime_error("boom");
    return echo(r);
  });
  const RelayAnswer a = ask("GET", "/api/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.headers.empty());
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(log.Has(R"(relay: request GET "/api/boom" panicked: boom)"));
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_EQ(cloud.Relay().Sessions(), 1);
}

TEST_F(RelayTest, ARefusedHandshakeForgetsTheLink) {
  cloud.SetToken("someone-else");
  start();
  ASSERT_TRUE(log.WaitFor("relay: device no longer authorised; unlinking"));
  EXPECT_EQ(forgets.load(), 1);
  EXPECT_TRUE(cfg->Snapshot().deviceToken.empty());
  EXPECT_EQ(cloud.Relay().Sessions(), 0);
  EXPECT_FALSE(relay->Connected());
  // Refusing is not a connection failure: nothing is logged for it and no retry is waited for.
  EXPECT_TRUE(log.Starting("relay: dial").empty());
  EXPECT_TRUE(delaysSoFar().empty());
}

TEST_F(RelayTest, WithoutATokenNothingConnectsUntilAKick) {
  cfg->ChangeInMemory([](ConfigData& d) { d.deviceToken.clear(); });
  start();
  // The loop has looked at the configuration and is waiting out its 60 s.
  EXPECT_FALSE(cloud.Relay().WaitSessions(1, 200ms));
  EXPECT_TRUE(cloud.Requests("/api/v1/relay").empty());
  cfg->ChangeInMemory([](ConfigData& d) { d.deviceToken = "tok"; });
  relay->Kick();
  relay->Kick();  // a second kick while one is pending is dropped, never blocks
  EXPECT_TRUE(cloud.Relay().WaitSessions(1, 3s));
}

TEST_F(RelayTest, RetriesBackOffToTheCapAndStartOverAfterALongSession) {
  testkit::FakeClock clock(FromUnixSeconds(1'750'000'000));
  opt.now = clock.AsClock();
  opt.jitter = [](milliseconds upTo) { return upTo; };  // the longest jitter allowed
  opt.retryWait = [this](milliseconds d) {
    std::lock_guard lock(delaysMu);
    delays.push_back(d);
    // After eight quick failures the loop waits for a kick.
    return delays.size() < 8 ? 1ms : milliseconds(1h);
  };
  cloud.Script("/api/v1/relay", CloudAnswer{.status = 500, .body = "{}"});
  start();
  ASSERT_TRUE(waitFor([&] { return delaysSoFar().size() == 8; }));
  EXPECT_EQ(delaysSoFar(), (std::vector<milliseconds>{1500ms, 3s, 6s, 12s, 24s, 48s, 90s, 90s}));
  EXPECT_TRUE(log.Has("relay: dial ws://127.0.0.1:" + std::to_string(cloud.Port()) +
                      ": bad handshake: HTTP 500"));
  EXPECT_EQ(forgets.load(), 0);

  // A session that held for ten minutes is retried after the first delay again.
  cloud.Unscript("/api/v1/relay");
  relay->Kick();
  ASSERT_TRUE(cloud.Relay().WaitSessions(1));
  clock.Advance(std::chrono::minutes(10));
  cloud.Relay().Drop();
  ASSERT_TRUE(waitFor([&] { return delaysSoFar().size() == 9; }));
  EXPECT_EQ(delaysSoFar().back(), 1500ms);
}

TEST_F(RelayTest, JitterIsDrawnUpToHalfTheDelay) {
  std::mutex mu;
  std::vector<milliseconds> asked;
  opt.jitter = [&](milliseconds upTo) {
    std::lock_guard lock(mu);
    asked.push_back(upTo);
    return 0ms;
  };
  cloud.Script("/api/v1/relay", CloudAnswer{.status = 503, .body = "{}"});
  start();
  ASSERT_TRUE(waitFor([&] { return delaysSoFar().size() >= 3; }));
  relay->Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(std::vector<milliseconds>(asked.begin(), asked.begin() + 3),
            (std::vector<milliseconds>{500ms, 1s, 2s}));
  EXPECT_EQ(std::vector<milliseconds>(delays.begin(), delays.begin() + 3),
            (std::vector<milliseconds>{1s, 2s, 4s}));
}

TEST_F(RelayTest, AMessageOverTheLimitEndsTheSessionWhichIsRetried) {
  startConnected();
  // Exactly at the limit: read, found no frame, ignored.
  ASSERT_TRUE(cloud.Relay().SendRaw(std::string(32 * 1024 * 1024, 'x')));
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_EQ(cloud.Relay().Sessions(), 1);

  ASSERT_TRUE(cloud.Relay().SendRaw(std::string(32 * 1024 * 1024 + 1, 'x')));
  ASSERT_TRUE(cloud.Relay().WaitSessions(2));
  EXPECT_EQ(log.Starting("relay: read: ").size(), 1u);
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
}

TEST_F(RelayTest, JunkIsIgnoredAndTheConnectionStays) {
  std::atomic<int> calls{0};
  startConnected([&](const RelayRequest& r) {
    ++calls;
    return echo(r);
  });
  auto& fake = cloud.Relay();
  ASSERT_TRUE(fake.SendRaw(std::string("\0\0\0", 3)));                         // too short
  ASSERT_TRUE(fake.SendRaw(std::string("\0\0\0\0", 4)));                       // no header
  ASSERT_TRUE(fake.SendRaw(rawFrame(R"({"t":"req","id":1)").substr(0, 8)));    // cut short
  ASSERT_TRUE(fake.SendRaw(rawFrame(R"({"t":"req","id":"one","m":"GET"})")));  // wrong type
  ASSERT_TRUE(fake.SendRaw(rawFrame(R"({"t":"zzz","id":2,"m":"GET","p":"/api/x"})")));
  ASSERT_TRUE(fake.SendRaw(rawFrame(R"({"t":"res","id":3,"s":200})")));
  ASSERT_TRUE(fake.SendRaw(rawFrame(R"({"t":"req","id":4,"m":"GET","p":"/api/x"})"), false));
  ASSERT_TRUE(fake.Ping());
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(fake.Sessions(), 1);
  EXPECT_TRUE(relay->Connected());
  EXPECT_TRUE(log.Starting("relay: read").empty());
}

TEST_F(RelayTest, AServiceThatStopsAnsweringIsLeftAtTheReadDeadline) {
  opt.readTimeout = 400ms;
  opt.pingInterval = 100ms;
  startConnected();
  // Pongs keep the session alive well past one read deadline.
  ASSERT_TRUE(waitFor([&] { return cloud.Relay().PingsReceived() >= 8; }));
  EXPECT_EQ(cloud.Relay().Sessions(), 1);
  EXPECT_TRUE(log.Starting("relay: read").empty());

  cloud.Relay().Stall();
  ASSERT_TRUE(log.WaitFor("relay: read: nothing from the service in 400ms"));
  EXPECT_TRUE(cloud.Relay().WaitSessions(2));
}

TEST_F(RelayTest, ShutdownSaysByeAndLogsNothing) {
  startConnected();
  ASSERT_TRUE(waitFor([&] { return relay->Connected(); }));
  relay->Stop();
  EXPECT_FALSE(relay->Connected());
  ASSERT_TRUE(cloud.Relay().WaitEnded(1));
  const auto close = cloud.Relay().LastClose();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "bye");
  EXPECT_EQ(log.Starting("relay: "), (std::vector<std::string>{"relay: connected"}));
}

TEST_F(RelayTest, ARequestKeepsRunningWhenTheConnectionDrops) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> stopAsked{false};
  startConnected([&](const RelayRequest& r) {
    if (r.target == "/api/slow") {
      started = true;
      gate.Wait();
      stopAsked = r.stop.stop_requested();
      finished = true;
    }
    return echo(r);
  });
  ASSERT_TRUE(cloud.Relay().Send("GET", "/api/slow"));
  ASSERT_TRUE(waitFor([&] { return started.load(); }));
  cloud.Relay().Drop();
  ASSERT_TRUE(cloud.Relay().WaitSessions(2));
  EXPECT_FALSE(finished.load());
  gate.Open();
  ASSERT_TRUE(waitFor([&] { return finished.load(); }));
  EXPECT_FALSE(stopAsked.load());
  EXPECT_EQ(ask("GET", "/api/status").status, 200);
}

TEST_F(RelayTest, AHandshakeWithoutAnswerTimesOut) {
  opt.handshakeTimeout = 300ms;
  cloud.Once("/api/v1/relay", CloudAnswer{.never = true});
  start();
  ASSERT_TRUE(log.WaitFor("relay: dial ws://127.0.0.1:" + std::to_string(cloud.Port()) +
                          ": handshake timed out after 300ms"));
  EXPECT_TRUE(cloud.Relay().WaitSessions(1));
}

TEST_F(RelayTest, ADialThatFailsIsRetried) {
  // A port nobody listens on: refused at once.
  std::string closedURL;
  {
    FakeCloudService gone;
    closedURL = gone.URL();
  }
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = closedURL; });
  start();
  ASSERT_TRUE(waitFor([&] { return delaysSoFar().size() >= 2; }));
  const auto dials = log.Starting("relay: dial " + std::string("ws") + closedURL.substr(4));
  EXPECT_GE(dials.size(), 2u);
  cfg->ChangeInMemory([&](ConfigData& d) { d.cloud = cloud.URL(); });
  EXPECT_TRUE(cloud.Relay().WaitSessions(1));
}

}  // namespace
}  // namespace brevanto
