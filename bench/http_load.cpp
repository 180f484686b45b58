#include "bench/http_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace brevanto::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Hard stop after the duration: answers still outstanding then are given up.
constexpr auto kGrace = std::chrono::seconds(2);

// Returns a connected socket that the caller must close, or -1. The connect itself blocks;
// O_NONBLOCK is set only afterwards, so no caller has to handle a connection still in progress.
int connectLoopback(int port, bool nonBlocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small requests at once; Nagle's algorithm could hold them back and distort the
  // latencies.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// extraHeaders must be empty or whole lines, each ending in CRLF, because only the blank line that
// closes the header block is added after it. With no Connection header, HTTP/1.1 keeps the
// connection open by default.
std::string requestText(int port, const std::string& host, const std::string& target,
                        const std::string& extraHeaders) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUser-Agent: brevanto-bench\r\nAccept: */*\r\n" + extraHeaders + "\r\n";
}

// The value of a header in a header block, found without regard to case; empty when missing.
std::string_view headerValue(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the status line.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    // The block is passed without its closing blank line, so the last header has no CRLF and ends
    // at head.size().
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    // The colon must follow the name directly, so a longer header name with the same beginning
    // does not match. The size test keeps the index in range.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
    pos = end < head.size() ? end : std::string_view::npos;
  }
  return {};
}

// One parsed answer at the front of a buffer.
struct Answer {
  enum { Incomplete, Complete, Malformed } state = Incomplete;
  int status = 0;
  size_t length = 0;  // bytes of the whole answer
  size_t bodyBytes = 0;
  bool close = false;
};

// Parses without consuming: the caller removes length bytes once the state is Complete. While it
// is Incomplete, the caller reads more and parses again from the start.
Answer parseAnswer(std::string_view in) {
  Answer a;
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return a;
  const std::string_view head = in.substr(0, headEnd);
  // The shortest accepted status line is 12 characters, as in "HTTP/1.1 200", with the code at
  // offsets 9 to 11.
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    a.state = Answer::Malformed;
    return a;
  }
  a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  const std::string_view len = headerValue(head, "Content-Length");
  // The body's end is found from Content-Length alone, so an answer without it, such as a chunked
  // one, counts as malformed.
  if (len.empty()) {
    a.state = Answer::Malformed;
    return a;
  }
  a.bodyBytes = static_cast<size_t>(std::strtoull(std::string(len).c_str(), nullptr, 10));
  const std::string_view conn = headerValue(head, "Connection");
  a.close = conn.size() == 5 && ::strncasecmp(conn.data(), "close", 5) == 0;
  // The 4 is the blank-line separator: a head of 100 bytes and a body of 20 make an answer of 124.
  a.length = headEnd + 4 + a.bodyBytes;
  if (in.size() >= a.length) a.state = Answer::Complete;
  return a;
}

// One keep-alive connection. The field in holds bytes not yet parsed, and waiting is true from a
// complete send until its answer is handled or the connection is closed.
struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
  bool waiting = false;
};

struct ThreadFigures {
  std::vector<double> ms;
  int64_t errors = 0;
  int64_t reconnects = 0;
  int64_t bodyBytes = 0;
};

// One thread's share of the connections. It keeps references to the load, the request text and the
// counter, which must outlive it.
class Worker {
 public:
  Worker(const LoadSpec& load, const std::string& request, int connections,
         std::atomic<int64_t>& issued)
      : load_(load), request_(request), conns_(static_cast<size_t>(connections)), issued_(issued) {}
  ~Worker() {
    for (Conn& c : conns_) closeConn(c);
    if (ep_ >= 0) ::close(ep_);
  }

  // Opens the connections; false when one cannot be opened.
  bool Open() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return false;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (!openConn(i)) return false;
    }
    return true;
  }

  // Sends the first request on each connection, then serves events until none is waiting or the
  // grace period is over. Requests given up at that point are not counted as errors.
  void Run(Clock::time_point end) {
    end_ = end;
    for (size_t i = 0; i < conns_.size(); ++i) sendNext(i);
    epoll_event events[64];
    while (busy() > 0 && Clock::now() < end_ + kGrace) {
      // The 50 ms timeout lets the loop check the deadline even when no answer arrives.
      const int n = ::epoll_wait(ep_, events, 64, 50);
      for (int k = 0; k < n; ++k) readable(events[k].data.u32);
    }
  }

  ThreadFigures figures;

 private:
  bool openConn(size_t i) {
    Conn& c = conns_[i];
    c.fd = connectLoopback(load_.port, true);
    if (c.fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index, not the descriptor, so it still finds the right Conn after a
    // reopen.
    ev.data.u32 = static_cast<uint32_t>(i);
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  }
  void closeConn(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.waiting = false;
  }
  // Closing the descriptor also takes it out of the epoll set, so no explicit removal is needed.
  // If the new connection fails, that counts as an error too.
  bool reopen(size_t i) {
    closeConn(conns_[i]);
    ++figures.reconnects;
    if (openConn(i)) return true;
    ++figures.errors;
    return false;
  }
  int busy() const {
    int n = 0;
    for (const Conn& c : conns_) n += c.waiting ? 1 : 0;
    return n;
  }

  void sendNext(size_t i) {
    Conn& c = conns_[i];
    c.waiting = false;
    // The counter comes last so that a closed connection or a finished run takes no number. It can
    // rise past maxRequests, since refused attempts add to it as well.
    if (c.fd < 0 || Clock::now() >= end_ || issued_.fetch_add(1) >= load_.maxRequests) return;
    c.sent = Clock::now();
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request_.size())) {
      ++figures.errors;
      if (reopen(i)) sendNext(i);
      return;
    }
    c.waiting = true;
  }

  void readable(size_t i) {
    Conn& c = conns_[i];
    char buf[16384];
    bool closed = false;
    // Reads until the socket is empty before parsing; a close is only noted, so that bytes
    // received ahead of it are still handled.
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      closed = true;
      break;
    }
    while (c.waiting) {
      const Answer a = parseAnswer(c.in);
      if (a.state == Answer::Incomplete) break;
      if (a.state == Answer::Malformed) {
        ++figures.errors;
        if (reopen(i)) sendNext(i);
        return;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count();
      if (a.status == 200) {
        figures.ms.push_back(ms);
        // The size of the latest body, not a sum.
        figures.bodyBytes = static_cast<int64_t>(a.bodyBytes);
      } else {
        ++figures.errors;
      }
      // Must come before sendNext, or the old answer would be parsed again as the reply to the new
      // request.
      c.in.erase(0, a.length);
      if (a.close) {
        if (reopen(i)) sendNext(i);
        return;
      }
      sendNext(i);
    }
    if (closed) {
      if (c.waiting) ++figures.errors;
      // Saved because reopen clears waiting. The replacement request takes a new number from the
      // counter.
      const bool wanted = c.waiting;
      if (reopen(i) && wanted) sendNext(i);
    }
  }

  const LoadSpec& load_;
  const std::string& request_;
  std::vector<Conn> conns_;
  std::atomic<int64_t>& issued_;
  int ep_ = -1;
  Clock::time_point end_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The index is cut to a whole number: for 5 sorted samples and p = 0.50, 2.5 becomes 2, the
  // middle one. The upper limit keeps p = 1 inside the vector.
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace

LoadResult RunLoad(const LoadSpec& load) {
  const std::string request = requestText(load.port, load.host, load.target, load.extraHeaders);
  const int threads = std::max(1, std::min(load.threads, load.connections));
  std::atomic<int64_t> issued{0};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first workers: 10 connections over 4 threads give 3, 3, 2 and 2.
    const int share = load.connections / threads + (t < load.connections % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(load, request, share, issued));
  }
  LoadResult result;
  for (auto& w : workers) {
    if (!w->Open()) {
      result.errors = 1;
      return result;
    }
  }
  const auto start = Clock::now();
  const auto end = start + load.duration;
  {
    // The jthreads join at the end of this block, so the figures below are read only after every
    // worker has stopped.
    std::vector<std::jthread> running;
    for (auto& w : workers) running.emplace_back([&w, end] { w->Run(end); });
  }
  // Real elapsed time, including the wait for late answers, so the rate may cover more than
  // load.duration.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> ms;
  for (auto& w : workers) {
    ms.insert(ms.end(), w->figures.ms.begin(), w->figures.ms.end());
    result.errors += w->figures.errors;
    result.reconnects += w->figures.reconnects;
    result.bodyBytes = std::max(result.bodyBytes, w->figures.bodyBytes);
  }
  std::sort(ms.begin(), ms.end());
  // Only answers with status 200 were timed, so requests, the rate and the percentiles leave out
  // failures.
  result.requests = static_cast<int64_t>(ms.size());
  result.perSecond = result.seconds > 0 ? static_cast<double>(ms.size()) / result.seconds : 0;
  result.p50ms = percentile(ms, 0.50);
  result.p90ms = percentile(ms, 0.90);
  result.p99ms = percentile(ms, 0.99);
  result.maxMs = ms.empty() ? 0 : ms.back();
  return result;
}

Fetched FetchOnce(int port, const std::string& host, const std::string& target,
                  const std::string& extraHeaders) {
  Fetched out;
  const int fd = connectLoopback(port, false);
  if (fd < 0) return out;
  // The limit of 5 seconds applies to each recv, not to the whole fetch. After a timeout, out
  // keeps its initial values.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = requestText(port, host, target, extraHeaders);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    std::string in;
    char buf[16384];
    for (;;) {
      const Answer a = parseAnswer(in);
      if (a.state == Answer::Complete) {
        out.status = a.status;
        out.body = in.substr(a.length - a.bodyBytes, a.bodyBytes);
        break;
      }
      if (a.state == Answer::Malformed) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so nothing reserves the port for the caller. Returns 0 on failure.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Tests by really connecting, so the server sees a connection that closes without a request.
bool PortOpen(int port) {
  const int fd = connectLoopback(port, false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace brevanto::bench
