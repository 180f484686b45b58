// brevanto-bench soak SECONDS [N]: 32 keep-alive connections to the HTTP server over a temporary
// home of N items (default 5,000), each mixing status and queue reads with decisions and undos,
// while the agent rescans the home without pause. Bounded by SECONDS (at most 3600). Prints the
// errors (answers other than 200, 404 and 409, malformed answers, failed connections: there must
// be none), the conflicts (409 and 404 answers, which two phones deciding the same card get by
// design), the p99 latency per request kind, and the resident memory at the start and the end,
// which must stay flat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/site.h"

namespace brevanto::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnections = 32;

// One keep-alive connection to 127.0.0.1, reopened when the server closes it.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { drop(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The status of the answer (0 when there was none) and its body.
  int Exchange(const std::string& method, const std::string& target, const std::string& body,
               std::string& answer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return 0;
      std::string req =
          method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
      if (method == "POST") {
        req += "X-Brevanto: 1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
      }
      req += "\r\n" + body;
      if (!sendAll(req)) {
        drop();
        continue;
      }
      const int status = read(answer);
      if (status > 0) return status;
      drop();
      if (attempt == 0 && buf_.empty()) continue;  // closed while idle: once more on a new one
      return 0;
    }
    return 0;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool sendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int read(std::string& body) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buf_.substr(0, end);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
    const int status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (const size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
    buf_.erase(0, end + 4);
    while (buf_.size() < length) {
      if (!fill()) return 0;
    }
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (lower.find("\r\nconnection: close") != std::string::npos) drop();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

// Latencies in logarithmic buckets (1 % wide, from 10 µs up), so that counting them costs no
// memory as the run goes on: the resident size measured at the end is the server's, not a list
// of every latency the bench took.
class Histogram {
 public:
  void Add(double millis) {
    ++counts_[bucket(millis)];
    ++total_;
  }
  int64_t Count() const { return total_; }
  // The upper bound of the bucket holding the p-th fraction of the samples.
  double Percentile(double p) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<int64_t>(p * static_cast<double>(total_));
    int64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return kFirst * std::pow(kRatio, static_cast<double>(i + 1));
    }
    return kFirst * std::pow(kRatio, static_cast<double>(counts_.size()));
  }
  void Merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }

 private:
  static constexpr double kFirst = 0.01;  // ms
  static constexpr double kRatio = 1.01;
  static size_t bucket(double millis) {
    if (millis <= kFirst) return 0;
    const double i = std::log(millis / kFirst) / std::log(kRatio);
    return std::min(kBuckets - 1, static_cast<size_t>(i));
  }
  static constexpr size_t kBuckets = 2400;  // up to about 4 × 10^8 ms
  std::array<int64_t, kBuckets> counts_{};
  int64_t total_ = 0;
};

struct Tally {
  std::mutex mu;
  std::map<std::string, Histogram> ms;  // latency by request kind
  int64_t errors = 0;
  int64_t conflicts = 0;
  std::map<int, int64_t> statuses;
  std::string firstError;

  void Add(const std::string& kind, int status, double millis, const std::string& body) {
    std::lock_guard lock(mu);
    ms[kind].Add(millis);
    ++statuses[status];
    if (status == 409 || status == 404) {
      ++conflicts;
    } else if (status != 200) {
      ++errors;
      if (firstError.empty()) firstError = fmt::format("{} {}: {}", kind, status, body);
    }
  }
};

// One phone: reads the status and a page of cards, keeps one of them, sometimes takes it back.
void phone(int port, int seed, Clock::time_point until, Tally& tally) {
  Conn conn(port);
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::string body;
  auto timed = [&](const std::string& kind, const std::string& method, const std::string& target,
                   const std::string& payload) {
    const auto start = Clock::now();
    const int status = conn.Exchange(method, target, payload, body);
    tally.Add(kind, status, std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
              body);
    return status;
  };
  while (Clock::now() < until) {
    timed("status", "GET", "/api/status", "");
    if (timed("queue", "GET", "/api/queue?deck=all&n=8", "") != 200) continue;
    const auto page = nlohmann::json::parse(body, nullptr, false);
    if (!page.is_object() || !page.contains("items") || page["items"].empty()) continue;
    const auto& items = page["items"];
    const int64_t id = items[rng() % items.size()].value("id", int64_t{0});
    if (timed("decide", "POST", "/api/decide", fmt::format(R"({{"id":{},"action":"keep"}})", id)) ==
            200 &&
        rng() % 2 == 0) {
      timed("undo", "POST", "/api/undo", "{}");
    }
  }
}

int runSoak(const std::vector<std::string>& args) {
  int seconds = 0;
  int items = 5000;
  try {
    if (!args.empty()) seconds = std::stoi(args[0]);
    if (args.size() > 1) items = std::stoi(args[1]);
  } catch (...) {
    seconds = 0;
  }
  if (args.empty() || args.size() > 2 || seconds <= 0 || seconds > 3600 || items <= 0) {
    std::fprintf(stderr, "usage: brevanto-bench soak SECONDS [N]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::err);
  auto started = Site::Start(items);
  if (!started) {
    std::fprintf(stderr, "soak: %s\n", started.error().text.c_str());
    return 1;
  }
  Site& site = **started;
  const long long rssStart = CurrentRSSBytes();
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  Tally tally;
  std::atomic<int> scans{0};
  std::thread rescans([&] {
    while (Clock::now() < until) {
      site.agent().Scan();
      ++scans;
    }
  });
  // The resident size every 10 s: caches and allocator arenas fill in the first minute, so
  // flat means the later samples stop climbing, not that the last equals the first.
  std::vector<long long> samples;
  samples.reserve(static_cast<size_t>(seconds) / 10 + 2);
  std::mutex sampleMu;
  std::condition_variable sampleCv;
  bool phonesDone = false;
  std::thread sampler([&] {
    std::unique_lock lock(sampleMu);
    while (!sampleCv.wait_for(lock, 10s, [&] { return phonesDone; })) {
      samples.push_back(CurrentRSSBytes());
    }
  });
  std::vector<std::thread> phones;
  for (int i = 0; i < kConnections; ++i) {
    phones.emplace_back([&, i] { phone(site.Port(), i + 1, until, tally); });
  }
  for (auto& t : phones) t.join();
  rescans.join();
  {
    std::lock_guard lock(sampleMu);
    phonesDone = true;
  }
  sampleCv.notify_all();
  sampler.join();
  const long long rssEnd = CurrentRSSBytes();

  std::string latencies;
  int64_t requests = 0;
  Histogram all;
  for (const auto& [kind, ms] : tally.ms) {
    requests += ms.Count();
    all.Merge(ms);
    latencies += fmt::format(R"({}"{}":{{"requests":{},"p50_ms":{:.2f},"p99_ms":{:.2f}}})",
                             latencies.empty() ? "" : ",", kind, ms.Count(), ms.Percentile(0.5),
                             ms.Percentile(0.99));
  }
  std::string rssMB;
  for (const long long b : samples) {
    rssMB += fmt::format("{}{:.1f}", rssMB.empty() ? "" : ",", static_cast<double>(b) / 1e6);
  }
  fmt::print(
      "{{\"bench\":\"soak\",\"seconds\":{},\"items\":{},\"connections\":{},\"scans\":{},"
      "\"requests\":{},\"errors\":{},\"conflicts\":{},\"p99_ms\":{:.2f},\"by_kind\":{{{}}},"
      "\"rss_start_bytes\":{},\"rss_end_bytes\":{},\"rss_every_10s_mb\":[{}],"
      "\"first_error\":{}}}\n",
      seconds, items, kConnections, scans.load(), requests, tally.errors, tally.conflicts,
      all.Percentile(0.99), latencies, rssStart, rssEnd, rssMB,
      nlohmann::json(tally.firstError).dump());
  return tally.errors == 0 ? 0 : 1;
}

BREVANTO_BENCH_COMMAND("soak", "SECONDS [N]", runSoak);

}  // namespace
}  // namespace brevanto::bench
