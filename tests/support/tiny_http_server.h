// A minimal HTTP/1.1 server on 127.0.0.1 for tests of clients: one connection at a time, one
// request per connection, answered by a function. Stops when destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace brevanto::testkit {

// Answers HTTP requests from a thread of its own, so a test can point a real client at it and then
// look at what arrived. The constructor binds and listens on loopback and starts the thread; its
// loop accepts a connection, reads one request, records it, calls the answer function and writes
// the reply. That function runs on the server's thread, so whatever it shares with the test needs
// its own locking. Check Ok() before using Port(), which stays 0 when binding fails.
struct SeenRequest {
  std::string method, path, headers, body;
};

class TinyHTTPServer {
 public:
  using Answer = std::function<std::string(const SeenRequest&)>;  // the body; status is 200

  // port 0 picks a free port.
  explicit TinyHTTPServer(Answer answer, int port = 0)
      : answer_(std::move(answer)), listener_(TestSocket::Listen(port)) {
    if (!listener_.Ok()) return;
    port_ = listener_.Port();
    thread_ = std::thread([this] { loop(); });
  }
  ~TinyHTTPServer() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    listener_.Close();
  }

  bool Ok() const { return listener_.Ok(); }
  int Port() const { return port_; }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      TestSocket c = listener_.Accept(std::chrono::milliseconds(50));
      if (c.Ok()) serve(c);
    }
  }

  void serve(TestSocket& c) {
    std::string in;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    while (true) {
      if (c.WaitReadable(std::chrono::seconds(2)) <= 0) return;
      const long n = c.Receive(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = in.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        const auto cl = in.find("Content-Length: ");
        want = cl != std::string::npos && cl < headerEnd ? std::stoul(in.substr(cl + 16)) : 0;
      }
      if (in.size() >= headerEnd + 4 + want) break;
    }
    SeenRequest req;
    const size_t sp1 = in.find(' ');
    const size_t sp2 = in.find(' ', sp1 + 1);
    req.method = in.substr(0, sp1);
    req.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    req.headers = in.substr(0, headerEnd);
    req.body = in.substr(headerEnd + 4, want);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    const std::string body = answer_(req);
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)c.SendAll(out);
  }

  Answer answer_;
  TestSocket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace brevanto::testkit
