// Socket owners from the system's TCP connection table: the row whose two ends are the far
// end's socket names the process holding it, and that process's token names its account.
#include <winsock2.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/peer.h"
#include "platform/peer_internal.h"
#include "platform/win32_support.h"

namespace brevanto::platform {
namespace {

using peer_internal::Parsed;

// The whole table of one address family. Asking for the size first would list the connections
// twice, so the first try has room for a few thousand; the table may also grow between tries.
Result<std::unique_ptr<char[]>> tcpTable(ULONG family) {
  DWORD size = 64 * 1024;
  std::unique_ptr<char[]> buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    size += 4096;
    buf = std::make_unique<char[]>(size);
    rc = ::GetExtendedTcpTable(buf.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return tl::unexpected(FromWin32(rc, "socket owner"));
  return buf;
}

constexpr const char* kNotSaying = "socket owner: the system does not say which process holds it";
std::atomic<bool> tableNamesNoProcesses{false};

// The process id of the socket whose own end is `at` and whose other end is `to`.
Result<uint32_t> tableLookup(const Endpoint& at, const Endpoint& to) {
  Parsed self;
  Parsed other;
  if (auto parsed = peer_internal::ParseConnection(at, to, self, other); !parsed) {
    return tl::unexpected(parsed.error());
  }
  // Before the table is listed: listing it is what is slow where it names no processes.
  if (tableNamesNoProcesses.load()) return Fail(kNotSaying);
  auto table = tcpTable(static_cast<ULONG>(self.family));
  if (!table) return tl::unexpected(table.error());
  std::optional<uint32_t> pid;
  bool established = false;
  if (self.family == AF_INET) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->get());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = t->table[i];
      if (std::memcmp(&r.dwLocalAddr, self.bytes, 4) == 0 &&
          static_cast<uint16_t>(r.dwLocalPort) == self.port &&
          std::memcmp(&r.dwRemoteAddr, other.bytes, 4) == 0 &&
          static_cast<uint16_t>(r.dwRemotePort) == other.port) {
        pid = r.dwOwningPid;
        established = r.dwState == MIB_TCP_STATE_ESTAB;
        break;
      }
    }
  } else {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->get());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, self.bytes, 16) == 0 &&
          static_cast<uint16_t>(r.dwLocalPort) == self.port &&
          std::memcmp(r.ucRemoteAddr, other.bytes, 16) == 0 &&
          static_cast<uint16_t>(r.dwRemotePort) == other.port) {
        pid = r.dwOwningPid;
        established = r.dwState == MIB_TCP_STATE_ESTAB;
        break;
      }
    }
  }
  if (!pid) return Fail("socket owner: no such connection on this computer");
  // Process 0 is the idle process, which holds no connection but those closing (TIME_WAIT): for
  // any other the system is not saying, and one that never says (an emulator) is not asked again,
  // since listing the connections with their processes is slow there.
  if (*pid == 0) {
    if (established) tableNamesNoProcesses = true;
    return Fail(kNotSaying);
  }
  return *pid;
}

std::mutex lookupMu;
ProcessLookup& replacedLookup() {
  static ProcessLookup lookup;
  return lookup;
}

Result<uint32_t> owningProcess(const Endpoint& at, const Endpoint& to) {
  ProcessLookup lookup;
  {
    std::lock_guard lock(lookupMu);
    lookup = replacedLookup();
  }
  return lookup ? lookup(at, to) : tableLookup(at, to);
}

Result<UserId> tokenOwner(HANDLE process, std::string_view context) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) {
    return tl::unexpected(FromWin32(::GetLastError(), context));
  }
  const OwnedHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return tl::unexpected(FromWin32(::GetLastError(), context));
  auto buf = std::make_unique<char[]>(size);
  if (!::GetTokenInformation(token.Get(), TokenUser, buf.get(), size, &size)) {
    return tl::unexpected(FromWin32(::GetLastError(), context));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.get());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    return tl::unexpected(FromWin32(::GetLastError(), context));
  }
  UserId id(UTF8FromWide(text));
  ::LocalFree(text);
  return id;
}

}  // namespace

void SetProcessLookup(ProcessLookup lookup) {
  std::lock_guard lock(lookupMu);
  replacedLookup() = std::move(lookup);
}

Result<UserId> ProcessOwner(uint32_t pid) {
  const std::string context = "socket owner: process " + std::to_string(pid);
  const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.Valid()) return tl::unexpected(FromWin32(::GetLastError(), context));
  return tokenOwner(process.Get(), context);
}

Result<UserId> SocketOwner(const Endpoint& at, const Endpoint& to) {
  auto pid = owningProcess(at, to);
  if (!pid) return tl::unexpected(pid.error());
  return ProcessOwner(*pid);
}

Result<void> peer_internal::SocketNames(NativeSocket socket, sockaddr_storage& here,
                                        sockaddr_storage& there) {
  int hereLen = sizeof here;
  int thereLen = sizeof there;
  const auto s = static_cast<SOCKET>(socket);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&here), &hereLen) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&there), &thereLen) != 0) {
    return tl::unexpected(FromWin32(static_cast<DWORD>(::WSAGetLastError()), "socket owner"));
  }
  return {};
}

UserId ThisUser() {
  auto me = tokenOwner(::GetCurrentProcess(), "this user");
  return me ? *me : UserId();
}

}  // namespace brevanto::platform
