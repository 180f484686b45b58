// Who is at the other end of a connection on this computer. A loopback connection can come from
// any account on the machine, so trusting "loopback" alone would let another user's programs
// act as this user.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace brevanto::platform {

// One end of a TCP connection: an IPv4 or IPv6 address in text form and a port.
struct Endpoint {
  std::string ip;
  int port = 0;
};

// The user id owning the TCP socket on this computer whose own end is `at` and whose other end
// is `to`. An error when no such socket exists here (the other end is on another machine, or the
// connection is already gone) or the system cannot be asked.
Result<uint32_t> SocketOwner(const Endpoint& at, const Endpoint& to);

// The user id owning the far end of the connected TCP socket fd, when that end is on this
// computer.
Result<uint32_t> PeerOwner(int fd);

// The user this program runs as.
uint32_t ThisUser();

}  // namespace brevanto::platform
