// Streams a request that may never end at a server on loopback and tells how much of it the
// server took before it answered or hung up: a server that buffers what it reads takes it all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string pending = head;
  while (out.sent < limit && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;  // an answer, or the end
    if (pending.empty()) pending = piece;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    out.sent += static_cast<size_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
  const auto readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < readEnd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace brevanto::testkit
