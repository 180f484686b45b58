// The computer's addresses on the local network that a phone can reach it at, for pairing.
#pragma once

#include <string>
#include <vector>

namespace brevanto::platform {

// One address offered for pairing.
struct Address {
  std::string ip;     // IPv4, dotted form
  std::string label;  // "Tailscale" or "Same Wi-Fi"

  bool operator==(const Address&) const = default;
};

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // raw bytes: 4 for IPv4, 16 for IPv6, in the system's order
};

// The system's interfaces, in the system's order; empty when they cannot be listed.
std::vector<NetInterface> NetInterfaces();

// The addresses worth offering, in the order found (no sorting, duplicates kept): the IPv4
// addresses (IPv4-mapped IPv6 ones included) of interfaces that are up and not loopback, labelled
// "Tailscale" inside 100.64.0.0/10 and "Same Wi-Fi" inside 10.0.0.0/8, 172.16.0.0/12 and
// 192.168.0.0/16. Every other address (public, link-local, IPv6) is left out: a phone could not
// reach a link-local one reliably, and a public one would invite pairing across the internet.
std::vector<Address> ClassifyLAN(const std::vector<NetInterface>& interfaces);

// ClassifyLAN of NetInterfaces. Safe to call from any thread.
std::vector<Address> LANAddresses();

}  // namespace brevanto::platform
