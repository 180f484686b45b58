#include "support/socket.h"

#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/other_user.h"
#endif

namespace brevanto::testkit {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNone = INVALID_SOCKET;
using Length = int;
constexpr int kNoSignal = 0;

// Winsock must be started once per process before any socket call.
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

void startWinsock() { static Winsock started; }

Native newSocket() {
  startWinsock();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
void closeNative(Native s) { ::closesocket(s); }
int pollNative(WSAPOLLFD* p, int ms) { return ::WSAPoll(p, 1, ms); }
using PollFD = WSAPOLLFD;
bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
long sendNow(Native s, const char* data, size_t size) {
  u_long on = 1;
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &on);
  const int n = ::send(s, data, static_cast<int>(size), 0);
  const bool blocked = n < 0 && wouldBlock();
  ioctlsocket(s, FIONBIO, &off);
  return blocked ? 0 : n;
}
#else
using Native = int;
constexpr Native kNone = -1;
using Length = socklen_t;
constexpr int kNoSignal = MSG_NOSIGNAL;

void startWinsock() {}
Native newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void closeNative(Native s) { ::close(s); }
int pollNative(pollfd* p, int ms) { return ::poll(p, 1, ms); }
using PollFD = pollfd;
long sendNow(Native s, const char* data, size_t size) {
  const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}
#endif

Native native(intptr_t s) { return static_cast<Native>(s); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int waitFor(intptr_t s, short events, std::chrono::milliseconds limit) {
  PollFD p{};
  p.fd = native(s);
  p.events = events;
  const int n = pollNative(&p, static_cast<int>(limit.count()));
  if (n < 0) return -1;
  return n;
}

}  // namespace

TestSocket::~TestSocket() { Close(); }

TestSocket::TestSocket(TestSocket&& other) noexcept : s_(std::exchange(other.s_, -1)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::exchange(other.s_, -1);
  }
  return *this;
}

void TestSocket::Close() {
  if (Ok()) closeNative(native(s_));
  s_ = -1;
}

bool TestSocket::Ok() const { return s_ != -1 && native(s_) != kNone; }

TestSocket TestSocket::Connect(int port, const From& from) {
  Native s = kNone;
  if (from.user >= 0) {
#ifdef _WIN32
    return {};  // Acting as another account is a Linux facility of these tests.
#else
    AsUser as(static_cast<uid_t>(from.user));
    s = newSocket();
#endif
  } else {
    s = newSocket();
  }
  if (s == kNone) return {};
  TestSocket out(static_cast<intptr_t>(s));
  if (from.receiveBuffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&from.receiveBuffer),
               sizeof from.receiveBuffer);
  }
  sockaddr_in addr = loopback(0);
  if (from.ip != nullptr) {
    inet_pton(AF_INET, from.ip, &addr.sin_addr);
    (void)bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  addr = loopback(port);
  if (from.to != nullptr) inet_pton(AF_INET, from.to, &addr.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return out;
}

TestSocket TestSocket::Connect(int port) { return Connect(port, From{}); }

TestSocket TestSocket::Listen(int port) {
  const Native s = newSocket();
  if (s == kNone) return {};
  TestSocket out(static_cast<intptr_t>(s));
  const int one = 1;
#ifdef _WIN32
  // SO_REUSEADDR on Windows would let another socket take the port too.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  const sockaddr_in addr = loopback(port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
    return {};
  }
  return out;
}

int TestSocket::Port() const {
  sockaddr_in addr{};
  Length len = sizeof addr;
  if (!Ok() || getsockname(native(s_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

TestSocket TestSocket::Accept(std::chrono::milliseconds limit) {
  if (waitFor(s_, POLLIN, limit) <= 0) return {};
#ifdef _WIN32
  const Native c = ::accept(native(s_), nullptr, nullptr);
#else
  const Native c = ::accept4(native(s_), nullptr, nullptr, SOCK_CLOEXEC);
#endif
  return c == kNone ? TestSocket() : TestSocket(static_cast<intptr_t>(c));
}

bool TestSocket::SendAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const auto n =
        ::send(native(s_), data.data() + done, static_cast<int>(data.size() - done), kNoSignal);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

long TestSocket::SendSome(const char* data, size_t size) { return sendNow(native(s_), data, size); }

long TestSocket::Receive(char* data, size_t size) {
  return static_cast<long>(::recv(native(s_), data, static_cast<int>(size), 0));
}

int TestSocket::WaitReadable(std::chrono::milliseconds limit) { return waitFor(s_, POLLIN, limit); }

bool TestSocket::WaitWritable(std::chrono::milliseconds limit) {
  return waitFor(s_, POLLOUT, limit) > 0;
}

void TestSocket::ShutdownSend() {
  if (!Ok()) return;
#ifdef _WIN32
  ::shutdown(native(s_), SD_SEND);
#else
  ::shutdown(native(s_), SHUT_WR);
#endif
}

void TestSocket::ShutdownBoth() {
  if (Ok()) ShutdownSocket(s_);
}

void ShutdownSocket(intptr_t s) {
#ifdef _WIN32
  ::shutdown(native(s), SD_BOTH);
#else
  ::shutdown(native(s), SHUT_RDWR);
#endif
}

std::string AddressBytes(const char* text) {
  startWinsock();
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return {reinterpret_cast<char*>(buf), 4};
  if (inet_pton(AF_INET6, text, buf) == 1) return {reinterpret_cast<char*>(buf), 16};
  return {};
}

int FreeLoopbackPort() {
  TestSocket s = TestSocket::Listen(0);
  return s.Port();
}

}  // namespace brevanto::testkit
