#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "platform/peer.h"
#include "platform/peer_internal.h"

namespace brevanto::platform {
namespace {

using peer_internal::Parsed;

// IPv4-mapped IPv6 addresses are looked up as IPv4: that is how the systems keep such
// connections when both ends speak IPv4.
bool parse(const Endpoint& e, Parsed& out) {
  if (e.port <= 0 || e.port > 65535) return false;
  out.port = htons(static_cast<uint16_t>(e.port));
  in6_addr v6{};
  if (::inet_pton(AF_INET, e.ip.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, e.ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    out.family = AF_INET;
    std::memcpy(out.bytes, &v6.s6_addr[12], 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(out.bytes, v6.s6_addr, 16);
  }
  return true;
}

Result<Endpoint> endpointOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(a.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return Endpoint{text, ntohs(a.sin6_port)};
  }
  return Fail("socket owner: not an internet socket");
}

}  // namespace

Result<void> peer_internal::ParseConnection(const Endpoint& at, const Endpoint& to, Parsed& self,
                                            Parsed& other) {
  if (!parse(at, self) || !parse(to, other) || self.family != other.family) {
    return Fail("socket owner: bad address");
  }
  return {};
}

Result<UserId> PeerOwner(NativeSocket socket) {
  sockaddr_storage here{};
  sockaddr_storage there{};
  if (auto named = peer_internal::SocketNames(socket, here, there); !named) {
    return tl::unexpected(named.error());
  }
  auto self = endpointOf(here);
  if (!self) return tl::unexpected(self.error());
  auto peer = endpointOf(there);
  if (!peer) return tl::unexpected(peer.error());
  // The far end's socket has the peer's address as its own and ours as its other end.
  return SocketOwner(*peer, *self);
}

}  // namespace brevanto::platform
