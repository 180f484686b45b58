// Who is at the other end of a connection on this computer. A loopback connection can come from
// any account on the machine, so trusting "loopback" alone would let another user's programs
// act as this user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/handles.h"

namespace brevanto::platform {

// One end of a TCP connection: an IPv4 or IPv6 address in text form and a port.
struct Endpoint {
  std::string ip;
  int port = 0;
};

// An account of this computer, as the system names it. Only compared and shown.
class UserId {
 public:
  UserId() = default;
  explicit UserId(std::string text) : text_(std::move(text)) {}
  // The system's own name for the account, for logs and group names.
  const std::string& Text() const { return text_; }
  friend bool operator==(const UserId&, const UserId&) = default;

 private:
  std::string text_;
};

// The account owning the TCP socket on this computer whose own end is `at` and whose other end
// is `to`. An error when no such socket exists here (the other end is on another machine, or the
// connection is already gone) or the system cannot be asked.
Result<UserId> SocketOwner(const Endpoint& at, const Endpoint& to);

// The account owning the far end of the connected TCP socket, when that end is on this computer.
Result<UserId> PeerOwner(NativeSocket socket);

// The account this program runs as.
UserId ThisUser();

#if defined(_WIN32)
// Windows tells a connection's account through the process holding its far end, found in the
// system's connection table. How that process is found can be replaced (empty: the table again),
// for tests under an emulator whose table names no processes.
using ProcessLookup = std::function<Result<uint32_t>(const Endpoint& at, const Endpoint& to)>;
void SetProcessLookup(ProcessLookup lookup);

// The account a process runs as.
Result<UserId> ProcessOwner(uint32_t pid);
#endif

}  // namespace brevanto::platform
