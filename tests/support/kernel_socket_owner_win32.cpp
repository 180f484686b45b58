// Brevanto.exe as the tests run it under Wine: the real program, with one difference. Wine's TCP
// table lists every loopback connection with process 0, so the program could never tell its own
// user's browser from another account's and would treat the dashboard as a stranger. This file,
// linked into the test copy only, answers "who holds this socket" from what Wine itself reads:
// the Linux kernel's connection tables (Z:\proc\net\tcp and tcp6), whose rows carry the owning
// account's uid. A connection of this Linux account counts as this program's own user; one of
// another account, or one the kernel does not list (the far end is on another machine), fails
// the lookup, which the program treats as someone else, as it does on Windows.
//
// The shipped program has no such switch: nothing from outside (option, environment, file) can
// change how it identifies a caller. On Windows itself this copy keeps the system's table.
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer.h"
#include "support/process.h"

namespace brevanto::testkit {
namespace {

// An address as the kernel's table writes it: IPv4 as one 32-bit word, IPv6 as four, each word
// in the machine's byte order (little-endian here), then ":" and the port in hex.
std::string kernelText(const platform::Endpoint& e) {
  char buf[64];
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(e.ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 &&
      e.ip.find(':') == std::string::npos) {
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X:%04X", d, c, b, a, e.port);
    return buf;
  }
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET6, e.ip.c_str(), bytes) != 1) return "";
  std::string out;
  for (int word = 0; word < 4; ++word) {
    for (int i = 3; i >= 0; --i) {
      std::snprintf(buf, sizeof buf, "%02X", bytes[word * 4 + i]);
      out += buf;
    }
  }
  std::snprintf(buf, sizeof buf, ":%04X", e.port);
  return out + buf;
}

// The uid of the kernel's row whose local end is `at` and remote end is `to`, or -1.
long rowOwner(const char* table, const std::string& at, const std::string& to) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid &&
        local == at && remote == to) {
      return uid;
    }
  }
  return -1;
}

long ownUid() {
  std::ifstream in("Z:\\proc\\self\\status");
  std::string line;
  while (std::getline(in, line)) {
    long uid = -1;
    if (std::sscanf(line.c_str(), "Uid: %ld", &uid) == 1) return uid;
  }
  return -2;  // never a row's uid
}

Result<uint32_t> kernelLookup(const platform::Endpoint& at, const platform::Endpoint& to) {
  const std::string from = kernelText(at);
  const std::string here = kernelText(to);
  if (from.empty() || here.empty()) return Fail("socket owner: bad address");
  const bool v4 = from.size() == 13;
  const long uid = rowOwner(v4 ? "Z:\\proc\\net\\tcp" : "Z:\\proc\\net\\tcp6", from, here);
  if (uid < 0) return Fail("socket owner: no such connection on this computer");
  if (uid != ownUid()) return Fail("socket owner: another account's connection");
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

// Before main: the program reads no connection before it has started serving.
const bool installed = [] {
  if (RunningUnderWine()) platform::SetProcessLookup(kernelLookup);
  return true;
}();

}  // namespace
}  // namespace brevanto::testkit
