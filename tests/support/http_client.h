// A blocking HTTP/1.1 client over a raw loopback socket, so tests control every byte: partial
// headers, pipelining, slow clients. Reads one response at a time (Content-Length bodies, or up to
// the close).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/socket.h"

namespace brevanto::testkit {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // A missing header and one with an empty value both give an empty string. When a name occurs
  // more than once this gives just one of the values; go through headers for the others.
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  using From = TestSocket::From;

  explicit RawConn(int port) : RawConn(port, From{}) {}
  RawConn(int port, From from) : socket_(TestSocket::Connect(port, from)) {}

  bool Ok() const { return socket_.Ok(); }

  bool Send(const std::string& data) { return socket_.SendAll(data); }

  // One response; for an answer to HEAD pass head so that Content-Length is not waited for.
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // One deadline covers the header and the body together.
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(end)) return std::nullopt;
    }
    RawResponse r;
    const std::string head_ = buf_.substr(0, headerEnd);
    // In "HTTP/1.1 200 OK" the version and a space fill positions 0 to 8, so the code is the three
    // characters from 9.
    r.status = std::stoi(head_.substr(9, 3));
    size_t pos = head_.find("\r\n");
    while (pos != std::string::npos && pos < head_.size()) {
      // pos is at the line break before the header to read. With "HTTP/1.1 200 OK\r\nA: b" it is
      // 15, the line starts at 17, and next is npos because the last line has no break of its own
      // here, which ends the loop.
      const size_t next = head_.find("\r\n", pos + 2);
      const std::string line =
          head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(c));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace(name, line.substr(v));
      }
      pos = next;
    }
    buf_.erase(0, headerEnd + 4);
    // Such answers end at the blank line even if they carry a Content-Length; waiting for a body
    // would use up the whole limit.
    const bool noBody = head || r.status == 304 || r.status == 204 || r.status / 100 == 1;
    if (!noBody) {
      if (auto cl = r.Header("content-length"); !cl.empty()) {
        const size_t want = std::stoul(cl);
        while (buf_.size() < want) {
          if (!fill(end)) return std::nullopt;
        }
        r.body = buf_.substr(0, want);
        // Takes off just this body: with 30 bytes buffered and 10 wanted, 20 remain for the next
        // Read.
        buf_.erase(0, want);
      } else {
        // fill returns false both at the close and at the deadline, so on a connection kept open
        // this returns what has come by then. Chunked bodies are not decoded; their chunk sizes
        // stay in the text.
        while (fill(end)) {
        }
        r.body.swap(buf_);
      }
    }
    return r;
  }

  // True when the server closes the connection within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (socket_.WaitReadable(std::chrono::milliseconds(20)) <= 0) continue;
      char c[4096];
      const long n = socket_.Receive(c, sizeof c);
      if (n <= 0) return true;
      buf_.append(c, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (socket_.WaitReadable(left) <= 0) continue;
      char c[65536];
      const long n = socket_.Receive(c, sizeof c);
      if (n <= 0) return false;
      buf_.append(c, static_cast<size_t>(n));
      return true;
    }
  }

  TestSocket socket_;
  std::string buf_;
};

// One request on a new connection; Host is 127.0.0.1.
inline std::optional<RawResponse> Fetch(int port, const std::string& method,
                                        const std::string& target, const std::string& extra = "",
                                        const std::string& body = "") {
  RawConn c(port);
  if (!c.Ok()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n" + extra;
  // A POST without a body still states a length of 0.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.Send(req)) return std::nullopt;
  return c.Read(method == "HEAD");
}

}  // namespace brevanto::testkit
