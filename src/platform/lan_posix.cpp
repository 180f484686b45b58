#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "platform/lan.h"

namespace brevanto::platform {

std::vector<NetInterface> NetInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);
  // getifaddrs gives one entry per address; the link entries come first in interface-index
  // order, so grouping by name in order of first appearance keeps the system's interface order.
  std::vector<NetInterface> out;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface* nic = nullptr;
    for (auto& known : out) {
      if (known.name == a->ifa_name) nic = &known;
    }
    if (nic == nullptr) {
      nic = &out.emplace_back();
      nic->name = a->ifa_name;
    }
    nic->up = nic->up || (a->ifa_flags & IFF_UP) != 0;
    nic->loopback = nic->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      nic->addresses.emplace_back(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      nic->addresses.emplace_back(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
  }
  return out;
}

}  // namespace brevanto::platform
