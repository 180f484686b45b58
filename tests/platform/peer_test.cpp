#include "platform/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/other_user.h"

namespace brevanto::platform {
namespace {

struct Connection {
  // The value -1 marks a socket that was not opened, so the destructor closes only what exists
  // when connectLoopback stops halfway.
  int listener = -1, client = -1, server = -1;
  ~Connection() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A loopback connection whose client socket is created by clientUser (this process's user when
// negative).
void connectLoopback(Connection& c, int clientUser = -1) {
  c.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(c.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(c.listener, 1), 0);
  // The port was bound as 0, which lets the system pick a free one. This call writes the chosen
  // port into addr, which connect then uses.
  ASSERT_EQ(::getsockname(c.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  if (clientUser >= 0) {
    // A socket belongs to the user in force when it is created, so only the socket call has to run
    // inside this scope.
    testkit::AsUser as(static_cast<uid_t>(clientUser));
    c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  } else {
    c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // The listening queue completes the connection before accept4 is called, so one thread can play
  // both sides.
  ASSERT_EQ(::connect(c.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  c.server = ::accept4(c.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c.server, 0);
}

TEST(PeerOwner, BothEndsOfThisUsersConnectionBelongToThisUser) {
  Connection c;
  connectLoopback(c);
  EXPECT_EQ(PeerOwner(c.server), ThisUser());
  EXPECT_EQ(PeerOwner(c.client), ThisUser());
}

TEST(PeerOwner, AnotherAccountsProgramIsSeenAsThatAccount) {
  if (!testkit::CanActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
  Connection c;
  connectLoopback(c, static_cast<int>(testkit::kNobody));
  EXPECT_EQ(PeerOwner(c.server), UserId(std::to_string(testkit::kNobody)));
  // The accepted end belongs to whoever made the listening socket.
  EXPECT_EQ(PeerOwner(c.client), ThisUser());
}

TEST(PeerOwner, NoConnectionNoOwner) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_FALSE(PeerOwner(pipe[0]));
  ::close(pipe[0]);
  ::close(pipe[1]);

  Connection c;
  connectLoopback(c);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(c.client, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The port comes in network byte order and is turned into a plain number for SocketOwner.
  const int clientPort = ntohs(addr.sin_port);
  ASSERT_EQ(::getpeername(c.client, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int serverPort = ntohs(addr.sin_port);
  EXPECT_EQ(SocketOwner({"127.0.0.1", clientPort}, {"127.0.0.1", serverPort}), ThisUser());
  // Ports of a connection that does not exist, and text that is no address.
  EXPECT_FALSE(SocketOwner({"127.0.0.1", clientPort}, {"127.0.0.1", serverPort == 1 ? 2 : 1}));
  EXPECT_FALSE(SocketOwner({"not an address", clientPort}, {"127.0.0.1", serverPort}));
  // An IPv4 connection asked about in its IPv6-mapped form.
  EXPECT_EQ(SocketOwner({"::ffff:127.0.0.1", clientPort}, {"::ffff:127.0.0.1", serverPort}),
            ThisUser());
}

}  // namespace
}  // namespace brevanto::platform
