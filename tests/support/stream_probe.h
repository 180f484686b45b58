// Streams a request that may never end at a server on loopback and tells how much of it the
// server took before it answered or hung up: a server that buffers what it reads takes it all.
#pragma once

#include <chrono>
#include <string>

#include "support/socket.h"

namespace brevanto::testkit {

struct StreamOutcome {
  size_t sent = 0;       // bytes the server's end accepted before it answered or closed
  std::string response;  // everything it sent back, up to its close (or 5 s)

  int Status() const {
    return response.size() >= 12 && response.starts_with("HTTP/1.")
               ? std::stoi(response.substr(9, 3))
               : 0;
  }
};

// Sends head, then `piece` again and again until the server answers, closes, or `limit` bytes
// in all were sent.
inline StreamOutcome StreamUntilAnswered(int port, const std::string& head,
                                         const std::string& piece, size_t limit) {
  StreamOutcome out;
  TestSocket s = TestSocket::Connect(port);
  if (!s.Ok()) return out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string pending = head;
  while (out.sent < limit && std::chrono::steady_clock::now() < end) {
    if (s.WaitReadable(std::chrono::milliseconds(0)) != 0) break;  // an answer, or the end
    if (!s.WaitWritable(std::chrono::milliseconds(100))) continue;
    if (pending.empty()) pending = piece;
    const long n = s.SendSome(pending.data(), pending.size());
    if (n == 0) continue;
    if (n < 0) break;
    out.sent += static_cast<size_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
  const auto readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < readEnd) {
    if (s.WaitReadable(std::chrono::milliseconds(100)) <= 0) continue;
    char buf[4096];
    const long n = s.Receive(buf, sizeof buf);
    if (n <= 0) break;
    out.response.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace brevanto::testkit
