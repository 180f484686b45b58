// What the socket-owner lookups of every system share (peer.cpp): reading a connection's two
// ends and the addresses they are looked up by. Each system's file gives SocketNames and
// SocketOwner.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cstdint>

#include "base/result.h"
#include "platform/peer.h"

namespace brevanto::platform::peer_internal {

// One end of a connection as the systems' connection tables keep it.
struct Parsed {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  uint16_t port = 0;  // in network order
};

// Both ends of a connection, of one family; "socket owner: bad address" for an address that is
// not IPv4 or IPv6 text, a port outside 1 to 65535, or ends of two families.
Result<void> ParseConnection(const Endpoint& at, const Endpoint& to, Parsed& self, Parsed& other);

// The local and the far end's addresses of a connected socket.
Result<void> SocketNames(NativeSocket socket, sockaddr_storage& here, sockaddr_storage& there);

}  // namespace brevanto::platform::peer_internal
