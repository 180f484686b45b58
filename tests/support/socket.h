// A TCP socket on loopback for tests that control every byte on the wire, closed when the object
// ends. Errors are answers (false, -1), never exceptions, so a test states what it expected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brevanto::testkit {

class TestSocket {
 public:
  struct From {
    const char* ip = nullptr;  // a loopback source address other than 127.0.0.1
    int user = -1;             // another account to connect as (Linux, root only; other_user.h)
    int receiveBuffer = 0;     // a small receive buffer, for a reader that falls behind
    const char* to = nullptr;  // the server's address when it is not 127.0.0.1
  };

  TestSocket() = default;
  ~TestSocket();
  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // A connection to `port` on loopback; Ok() is false when it was refused.
  static TestSocket Connect(int port, const From& from);
  static TestSocket Connect(int port);
  // A listening socket on 127.0.0.1 (port 0: a free one, see Port()).
  static TestSocket Listen(int port = 0);

  bool Ok() const;
  // The local port.
  int Port() const;

  // The next connection, or a socket that is not Ok() when none came within the limit.
  TestSocket Accept(std::chrono::milliseconds limit);

  // Sends all of `data`; false when the connection broke.
  bool SendAll(const std::string& data);
  // Sends what the connection takes now without waiting: the bytes taken, 0 when it takes none
  // now, -1 when it broke.
  long SendSome(const char* data, size_t size);
  // Up to `size` bytes; 0 at the end of the stream, -1 on an error.
  long Receive(char* data, size_t size);

  // Waits for something to read (or the end, or an error): 1 when there is, 0 when the time
  // passed first, -1 on an error.
  int WaitReadable(std::chrono::milliseconds limit);
  // Whether the connection takes bytes within the limit.
  bool WaitWritable(std::chrono::milliseconds limit);

  // Ends the sending half; the peer reads the end of the stream.
  void ShutdownSend();
  // Ends both halves, which wakes a thread blocked in reading this socket.
  void ShutdownBoth();
  void Close();

 private:
  explicit TestSocket(intptr_t s) : s_(s) {}
  intptr_t s_ = -1;  // a file descriptor, or a SOCKET on Windows
};

// A socket as the system names it: a file descriptor, or a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = uintptr_t;
#else
using NativeSocket = int;
#endif

// Shuts both directions of a socket another library owns, which wakes its threads blocked in
// accept or read.
void ShutdownSocket(intptr_t native);

// The 4 bytes of an IPv4 address or the 16 of an IPv6 address written as text, in network order;
// empty when the text is no address.
std::string AddressBytes(const char* text);

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

}  // namespace brevanto::testkit
