// brevanto-bench relay [N] [--seconds S] [--in-flight C] [--memory-requests M] [--full-images F]:
// the phone API through the relay against the same calls over HTTP, in one run, over a
// temporary home of N items (default 10,000). The relay connects over a WebSocket on 127.0.0.1
// to the cloud service double, which keeps C requests in flight (default 32, closed loop: each
// client thread sends the next request as soon as its answer is in); the HTTP side is the
// keep-alive load generator with as many connections. GET /api/status and GET /api/queue (deck
// all, 8 cards), S seconds each (default 3) after a short warm-up. Then M relayed requests
// (default 100,000) of /api/status, with the resident size before and after. Then F requests
// (default 60; 0 skips) for the full image of one 20 MiB picture sent at once while the double
// reads nothing for 2 s: the most threads and the largest resident size in that time, and the
// time until every answer is in once it reads again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/web_deps.h"
#include "bench/bench.h"
#include "bench/http_load.h"
#include "bench/site.h"
#include "cloud/relay.h"
#include "support/fake_cloud.h"
#include "web/phone_api.h"
#include "web/relayed.h"

namespace brevanto::bench {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int items = 10000;
  int seconds = 3;
  int inFlight = 32;
  int64_t memoryRequests = 100000;
  int fullImages = 60;
};

bool parseOptions(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    try {
      if (a == "--seconds" && hasValue) {
        o.seconds = std::stoi(args[++i]);
      } else if (a == "--in-flight" && hasValue) {
        o.inFlight = std::stoi(args[++i]);
      } else if (a == "--memory-requests" && hasValue) {
        o.memoryRequests = std::stoll(args[++i]);
      } else if (a == "--full-images" && hasValue) {
        o.fullImages = std::stoi(args[++i]);
      } else if (!a.empty() && a[0] != '-') {
        o.items = std::stoi(a);
      } else {
        return false;
      }
    } catch (...) {
      return false;
    }
  }
  return o.items > 0 && o.seconds > 0 && o.seconds <= 60 && o.inFlight > 0 && o.inFlight <= 256 &&
         o.memoryRequests >= 0 && o.fullImages >= 0 && o.fullImages <= 1000;
}

struct Relayed {
  int64_t requests = 0;
  int64_t errors = 0;
  double seconds = 0;
  double perSecond = 0;
  double p50ms = 0, p99ms = 0, maxMs = 0;
};

// C threads, each forwarding the same request again as soon as its answer is in, until the time
// is up or the count is reached.
Relayed relayLoad(testkit::FakeCloudService& cloud, const std::string& target, int inFlight,
                  std::chrono::milliseconds duration, int64_t maxRequests) {
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<double>> latencies(inFlight);
  const auto begin = Steady::now();
  const auto end = begin + duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < inFlight; ++t) {
    threads.emplace_back([&, t] {
      while (Steady::now() < end && started.fetch_add(1) < maxRequests) {
        const auto sent = Steady::now();
        auto a = cloud.Forward("GET", target, {}, {}, 10s);
        if (!a || a->status != 200) {
          ++errors;
          continue;
        }
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  Relayed r;
  r.seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  r.requests = static_cast<int64_t>(all.size());
  r.errors = errors.load();
  r.perSecond = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
  if (!all.empty()) {
    r.p50ms = all[all.size() / 2];
    r.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.maxMs = all.back();
  }
  return r;
}

std::string figures(const Relayed& r) {
  return fmt::format(
      "{{\"rps\":{:.0f},\"p50_ms\":{:.3f},\"p99_ms\":{:.3f},\"max_ms\":{:.2f},\"requests\":{},"
      "\"errors\":{}}}",
      r.perSecond, r.p50ms, r.p99ms, r.maxMs, r.requests, r.errors);
}

std::string figures(const LoadResult& r) {
  return fmt::format(
      "{{\"rps\":{:.0f},\"p50_ms\":{:.3f},\"p99_ms\":{:.3f},\"max_ms\":{:.2f},\"requests\":{},"
      "\"errors\":{}}}",
      r.perSecond, r.p50ms, r.p99ms, r.maxMs, r.requests, r.errors);
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

struct FullImages {
  int requests = 0;
  int answered = 0;
  int maxThreads = 0;
  long long maxRSS = 0;
  double drainSeconds = 0;
};

// F client threads ask for the same full image at once while the double does not read; what the
// agent holds then is what a service that reads slowly can make it hold.
Result<FullImages> fullImageLoad(Site& site, testkit::FakeCloudService& cloud, int count) {
  const auto path = site.Tmp() / "home" / "Pictures" / "bench-full.jpg";
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1024 * 1024, '\x5a');
    chunk[0] = '\xff';
    chunk[1] = '\xd8';
    for (int i = 0; i < 20 && out; ++i) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk[0] = chunk[1] = '\x5a';
    }
    if (!out) return Fail("cannot write " + path.string());
  }
  site.agent().Scan();
  auto item = site.agent().Db().PendingAt(path.string());
  if (!item) return Fail("the picture is not in the store: " + item.error().text);
  const std::string target = "/api/full/" + std::to_string(item->id);

  FullImages r;
  r.requests = count;
  std::atomic<int> answered{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      r.maxThreads = std::max(r.maxThreads, threadCount());
      r.maxRSS = std::max(r.maxRSS, CurrentRSSBytes());
      std::this_thread::sleep_for(10ms);
    }
  });
  cloud.Relay().PauseReading();
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      auto a = cloud.Forward("GET", target, {}, {}, 60s);
      if (a && a->status == 200 && a->body.size() == 20u * 1024 * 1024) ++answered;
    });
  }
  std::this_thread::sleep_for(2s);
  sampling = false;
  sampler.join();
  const auto resumed = Steady::now();
  cloud.Relay().ResumeReading();
  for (auto& t : clients) t.join();
  r.drainSeconds = std::chrono::duration<double>(Steady::now() - resumed).count();
  r.answered = answered.load();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return r;
}

LoadResult httpLoad(int port, const std::string& target, int connections,
                    std::chrono::milliseconds duration) {
  LoadSpec load;
  load.port = port;
  load.target = target;
  load.connections = connections;
  load.threads = std::min(connections, 2);
  load.duration = 500ms;
  (void)RunLoad(load);
  load.duration = duration;
  return RunLoad(load);
}

int runRelay(const std::vector<std::string>& args) {
  Options o;
  if (!parseOptions(args, o)) {
    std::fprintf(stderr,
                 "usage: brevanto-bench relay [N] [--seconds S] [--in-flight C] "
                 "[--memory-requests M] [--full-images F]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  auto started = Site::Start(o.items);
  if (!started) {
    std::fprintf(stderr, "relay: %s\n", started.error().text.c_str());
    return 1;
  }
  Site& site = **started;
  testkit::FakeCloudService cloud;
  if (!cloud.Ok()) {
    std::fprintf(stderr, "relay: the cloud double did not start\n");
    return 1;
  }
  cloud.SetToken("bench-token");
  site.agent().Cfg().ChangeInMemory([&](ConfigData& d) {
    d.cloud = cloud.URL();
    d.deviceToken = "bench-token";
  });
  Relay relay(site.agent().SharedCfg(), "bench",
              web::RelayedPhoneAPI(web::phoneMux(PhoneDepsOf(site.agent()))), {});
  relay.Start();
  if (!cloud.Relay().WaitSessions(1, 10s)) {
    std::fprintf(stderr, "relay: the relay did not connect\n");
    return 1;
  }

  const std::string statusTarget = "/api/status";
  const std::string queueTarget = "/api/queue?deck=all&n=8";
  const auto duration = std::chrono::milliseconds(o.seconds * 1000);
  const auto viaRelay = [&](const std::string& target) {
    (void)relayLoad(cloud, target, o.inFlight, 500ms, INT64_MAX);
    return relayLoad(cloud, target, o.inFlight, duration, INT64_MAX);
  };
  const Relayed relayStatus = viaRelay(statusTarget);
  const Relayed relayQueue = viaRelay(queueTarget);
  const LoadResult httpStatus = httpLoad(site.Port(), statusTarget, o.inFlight, duration);
  const LoadResult httpQueue = httpLoad(site.Port(), queueTarget, o.inFlight, duration);

  const long long rssBefore = CurrentRSSBytes();
  const Relayed many = relayLoad(cloud, statusTarget, o.inFlight, 600s, o.memoryRequests);
  const long long rssAfter = CurrentRSSBytes();
  FullImages full;
  if (o.fullImages > 0) {
    auto ran = fullImageLoad(site, cloud, o.fullImages);
    if (!ran) {
      std::fprintf(stderr, "relay: %s\n", ran.error().text.c_str());
      return 1;
    }
    full = *ran;
  }
  relay.Stop();

  fmt::print(
      "{{\"bench\":\"relay\",\"items\":{},\"in_flight\":{},\"seconds_each\":{},"
      "\"relay_status\":{},\"http_status\":{},\"relay_queue\":{},\"http_queue\":{},"
      "\"memory_requests\":{},\"memory_run\":{},\"rss_before_bytes\":{},\"rss_after_bytes\":{},"
      "\"rss_growth_bytes\":{},\"peak_rss_bytes\":{},\"full_images\":{{\"requests\":{},"
      "\"answered\":{},\"max_threads\":{},\"max_rss_bytes\":{},\"drain_seconds\":{:.2f}}}}}\n",
      o.items, o.inFlight, o.seconds, figures(relayStatus), figures(httpStatus),
      figures(relayQueue), figures(httpQueue), o.memoryRequests, figures(many), rssBefore, rssAfter,
      rssAfter - rssBefore, PeakRSSBytes(), full.requests, full.answered, full.maxThreads,
      full.maxRSS, full.drainSeconds);
  return 0;
}

BREVANTO_BENCH_COMMAND("relay",
                       "[N] [--seconds S] [--in-flight C] [--memory-requests M] [--full-images F]",
                       runRelay);

}  // namespace
}  // namespace brevanto::bench
