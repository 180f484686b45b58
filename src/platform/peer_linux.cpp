// Socket owners from the kernel's socket diagnostics: one exact lookup by the connection's four
// addresses and ports, answered with the socket's uid.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/peer.h"
#include "platform/peer_internal.h"

namespace brevanto::platform {
namespace {

// Closes the netlink socket on every return path of SocketOwner. Copying is ruled out because two
// owners would close the same descriptor twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using peer_internal::Parsed;

// The uid of the socket, as the kernel's socket diagnostics report it.
Result<uint32_t> socketUID(const Endpoint& at, const Endpoint& to) {
  Parsed self;
  Parsed other;
  if (auto parsed = peer_internal::ParseConnection(at, to, self, other); !parsed) {
    return tl::unexpected(parsed.error());
  }
  FD nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return tl::unexpected(FromErrno(errno, "socket owner"));
  timeval limit{1, 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // an exact lookup, not a dump of every socket
  msg.req.sdiag_family = static_cast<uint8_t>(self.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = self.port;
  msg.req.id.idiag_dport = other.port;
  const size_t len = self.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, self.bytes, len);
  std::memcpy(msg.req.id.idiag_dst, other.bytes, len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return tl::unexpected(FromErrno(errno, "socket owner"));
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
  if (got < 0) return tl::unexpected(FromErrno(errno, "socket owner"));
  int remain = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, remain); h = NLMSG_NEXT(h, remain)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      return tl::unexpected(FromErrno(-err->error, "socket owner"));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
  }
  return Fail("socket owner: no answer");
}

}  // namespace

Result<UserId> SocketOwner(const Endpoint& at, const Endpoint& to) {
  auto uid = socketUID(at, to);
  if (!uid) return tl::unexpected(uid.error());
  return UserId(std::to_string(*uid));
}

Result<void> peer_internal::SocketNames(NativeSocket fd, sockaddr_storage& here,
                                        sockaddr_storage& there) {
  socklen_t hereLen = sizeof here;
  socklen_t thereLen = sizeof there;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &hereLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &thereLen) != 0) {
    return tl::unexpected(FromErrno(errno, "socket owner"));
  }
  return {};
}

UserId ThisUser() { return UserId(std::to_string(::geteuid())); }

}  // namespace brevanto::platform
