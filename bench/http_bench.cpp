// brevanto-bench http [N] [--nginx PATH] [--seconds S] [--connections C] [--static TARGET]:
// the HTTP server in this process over a temporary home of N items (default 10,000), loaded by
// the keep-alive load generator of http_load.cpp on 127.0.0.1: GET /api/status, GET /api/queue
// (deck all, 8 cards) and a static file. With --nginx, the given nginx binary is started on a
// loopback port with a configuration of its own in the temporary folder, serving the same static
// bytes and a 2 KB file, loaded by the same generator in the same run, and stopped by its pid.
// Each target is loaded for S seconds (default 3) after a short warm-up; /api/status is loaded
// once more through a single connection, which shows its latency with no queue in front of it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/bench.h"
#include "bench/http_load.h"
#include "bench/site.h"

extern char** environ;

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 500ms;

struct Options {
  int items = 10000;
  std::string nginx;
  int seconds = 3;
  int connections = 32;
  std::string staticTarget = "/assets/app.js";
};

bool parseOptions(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    try {
      if (a == "--nginx" && hasValue) {
        o.nginx = args[++i];
      } else if (a == "--seconds" && hasValue) {
        o.seconds = std::stoi(args[++i]);
      } else if (a == "--connections" && hasValue) {
        o.connections = std::stoi(args[++i]);
      } else if (a == "--static" && hasValue) {
        o.staticTarget = args[++i];
      } else if (!a.empty() && a[0] != '-') {
        o.items = std::stoi(a);
      } else {
        return false;
      }
    } catch (...) {
      return false;
    }
  }
  return o.items > 0 && o.seconds > 0 && o.seconds <= 60 && o.connections > 0 &&
         o.connections <= 256;
}

std::string figures(const LoadResult& r) {
  return fmt::format(
      "{{\"rps\":{:.0f},\"p50_ms\":{:.3f},\"p90_ms\":{:.3f},\"p99_ms\":{:.3f},\"max_ms\":{:.2f},"
      "\"requests\":{},\"errors\":{},\"reconnects\":{},\"body_bytes\":{}}}",
      r.perSecond, r.p50ms, r.p90ms, r.p99ms, r.maxMs, r.requests, r.errors, r.reconnects,
      r.bodyBytes);
}

LoadResult load(const Options& o, int port, const std::string& target, int connections = 0) {
  LoadSpec load;
  load.port = port;
  load.target = target;
  load.connections = connections > 0 ? connections : o.connections;
  load.threads = std::min(load.connections, load.threads);
  load.duration = kWarmUp;
  (void)RunLoad(load);
  load.duration = std::chrono::seconds(o.seconds);
  return RunLoad(load);
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

// nginx on a loopback port with its own configuration and files under dir; stopped (by its pid)
// when this goes out of scope.
class Nginx {
 public:
  Nginx(const std::string& binary, const fs::path& dir) : dir_(dir) {
    port_ = FreeLoopbackPort();
    const fs::path www = dir / "www";
    std::error_code ec;
    fs::create_directories(www, ec);
    fs::create_directories(dir / "temp", ec);
    // Workers may run as another user: they must be able to reach and read the files.
    fs::permissions(dir.parent_path(), fs::perms(0711), ec);
    fs::permissions(dir, fs::perms(0755), ec);
    fs::permissions(www, fs::perms(0755), ec);
    const std::string conf = fmt::format(
        "daemon off;\n"
        "master_process on;\n"
        "worker_processes auto;\n"
        "pid {0}/nginx.pid;\n"
        "error_log {0}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  sendfile on;\n"
        "  tcp_nopush on;\n"
        "  keepalive_requests 1000000;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/temp/body;\n"
        "  proxy_temp_path {0}/temp/proxy;\n"
        "  fastcgi_temp_path {0}/temp/fastcgi;\n"
        "  uwsgi_temp_path {0}/temp/uwsgi;\n"
        "  scgi_temp_path {0}/temp/scgi;\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n"
        "}}\n",
        dir.string(), port_);
    if (port_ == 0 || !writeFile(dir / "nginx.conf", conf)) return;
    std::vector<std::string> argv = {binary, "-p", dir.string(), "-c",
                                     (dir / "nginx.conf").string()};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, cargv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 100 && !PortOpen(port_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Running() const { return pid_ > 0 && PortOpen(port_); }
  int Port() const { return port_; }
  bool Serve(const std::string& name, const std::string& body) {
    const fs::path file = dir_ / "www" / name;
    std::error_code ec;
    return writeFile(file, body) && (fs::permissions(file, fs::perms(0644), ec), !ec);
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

int runHTTP(const std::vector<std::string>& args) {
  Options o;
  if (!parseOptions(args, o)) {
    std::fprintf(stderr,
                 "usage: brevanto-bench http [N] [--nginx PATH] [--seconds S] [--connections C] "
                 "[--static TARGET]\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  auto started = Site::Start(o.items);
  if (!started) {
    std::fprintf(stderr, "http: %s\n", started.error().text.c_str());
    return 1;
  }
  Site& site = **started;
  const fs::path tmp = site.Tmp();
  const double scanSeconds = site.ScanSeconds();
  const int port = site.Port();

  const std::string statusTarget = "/api/status";
  const std::string queueTarget = "/api/queue?deck=all&n=8";
  const Fetched status = FetchOnce(port, "127.0.0.1", statusTarget);
  const Fetched queue = FetchOnce(port, "127.0.0.1", queueTarget);
  const Fetched staticFile = FetchOnce(port, "127.0.0.1", o.staticTarget);
  if (status.status != 200 || queue.status != 200 || staticFile.status != 200) {
    std::fprintf(stderr, "http: GET answered %d, %d, %d\n", status.status, queue.status,
                 staticFile.status);
    return 1;
  }

  const LoadResult statusLoad = load(o, port, statusTarget);
  // One connection: the time of a request with no queue in front of it.
  const LoadResult statusAlone = load(o, port, statusTarget, 1);
  const LoadResult queueLoad = load(o, port, queueTarget);
  const LoadResult staticLoad = load(o, port, o.staticTarget);
  site.StopServing();

  std::string nginxFigures;
  if (!o.nginx.empty()) {
    Nginx nginx(o.nginx, tmp / "nginx");
    const std::string twoK(2048, 'x');
    if (!nginx.Serve("same", staticFile.body) || !nginx.Serve("2k", twoK) || !nginx.Running()) {
      std::fprintf(stderr, "http: nginx did not start (see %s)\n",
                   (tmp / "nginx/error.log").c_str());
      return 1;
    }
    const Fetched check = FetchOnce(nginx.Port(), "127.0.0.1", "/same");
    if (check.status != 200 || check.body != staticFile.body) {
      std::fprintf(stderr, "http: nginx answered %d (see %s)\n", check.status,
                   (tmp / "nginx/error.log").c_str());
      return 1;
    }
    const LoadResult same = load(o, nginx.Port(), "/same");
    const LoadResult two = load(o, nginx.Port(), "/2k");
    nginxFigures = fmt::format(
        R"(,"nginx_same_file":{},"nginx_2k":{},"static_vs_nginx_same_file":{:.3f})", figures(same),
        figures(two), same.perSecond > 0 ? staticLoad.perSecond / same.perSecond : 0);
  }

  fmt::print(
      "{{\"bench\":\"http\",\"items\":{},\"scan_seconds\":{:.2f},\"connections\":{},"
      "\"seconds_each\":{},\"status\":{},\"status_one_connection\":{},\"queue\":{},"
      "\"static_target\":\"{}\",\"static\":{}{},\"status_p99_under_10ms\":{},"
      "\"peak_rss_bytes\":{}}}\n",
      o.items, scanSeconds, o.connections, o.seconds, figures(statusLoad), figures(statusAlone),
      figures(queueLoad), o.staticTarget, figures(staticLoad), nginxFigures,
      statusLoad.p99ms < 10.0 ? "true" : "false", PeakRSSBytes());
  return 0;
}

BREVANTO_BENCH_COMMAND("http",
                       "[N] [--nginx PATH] [--seconds S] [--connections C] [--static TARGET]",
                       runHTTP);

}  // namespace
}  // namespace brevanto::bench
