#include "platform/lan.h"

#include <cstdint>
#include <optional>

namespace brevanto::platform {
namespace {

// The four bytes of an IPv4 address, also when it is written in IPv6 form (::ffff:a.b.c.d).
std::optional<std::string> ipv4Bytes(const std::string& raw) {
  if (raw.size() == 4) return raw;
  // The length is given because the text starts with zero bytes, where a plain C string would end.
  static const std::string mappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (raw.size() == 16 && raw.compare(0, 12, mappedPrefix) == 0) return raw.substr(12);
  return std::nullopt;
}

// The masks test the leading bits of the second byte: 100.100.x.x matches since 100 & 0xC0 is 64,
// and 172.20.x.x since 20 & 0xF0 is 16, while 172.32.x.x gives 32 and gets null.
const char* labelOf(const std::string& v4) {
  const auto b0 = static_cast<uint8_t>(v4[0]);
  const auto b1 = static_cast<uint8_t>(v4[1]);
  if (b0 == 100 && (b1 & 0xC0) == 64) return "Tailscale";
  if (b0 == 10) return "Same Wi-Fi";
  if (b0 == 172 && (b1 & 0xF0) == 16) return "Same Wi-Fi";
  if (b0 == 192 && b1 == 168) return "Same Wi-Fi";
  return nullptr;
}

std::string dotted(const std::string& v4) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(static_cast<uint8_t>(v4[i]));
  }
  return out;
}

}  // namespace

std::vector<Address> ClassifyLAN(const std::vector<NetInterface>& interfaces) {
  std::vector<Address> out;
  for (const auto& nic : interfaces) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& raw : nic.addresses) {
      const auto v4 = ipv4Bytes(raw);
      if (!v4) continue;
      if (const char* label = labelOf(*v4)) out.push_back(Address{dotted(*v4), label});
    }
  }
  return out;
}

std::vector<Address> LANAddresses() { return ClassifyLAN(NetInterfaces()); }

}  // namespace brevanto::platform
