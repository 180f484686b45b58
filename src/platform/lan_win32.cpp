#include <winsock2.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <memory>

#include "platform/lan.h"
#include "platform/win32_support.h"

namespace brevanto::platform {

std::vector<NetInterface> NetInterfaces() {
  // The system says how much room the list needs; it can grow between two calls when an adapter
  // comes up, so ask again a few times.
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf = std::make_unique<char[]>(size);
    rc = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (rc != NO_ERROR) return {};
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a != nullptr; a = a->Next) {
    NetInterface& nic = out.emplace_back();
    nic.name = a->FriendlyName != nullptr ? UTF8FromWide(a->FriendlyName) : a->AdapterName;
    nic.up = a->OperStatus == IfOperStatusUp;
    nic.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        nic.addresses.emplace_back(reinterpret_cast<const char*>(&in->sin_addr), 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        nic.addresses.emplace_back(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
      }
    }
  }
  return out;
}

}  // namespace brevanto::platform
