#include "platform/lan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/socket.h"

namespace brevanto::platform {
namespace {

// The raw bytes of an address written in text, as the system lists them.
std::string raw(const char* text) {
  std::string bytes = testkit::AddressBytes(text);
  if (bytes.empty()) ADD_FAILURE() << "not an address: " << text;
  return bytes;
}

NetInterface nic(const char* name, bool up, bool loopback, const std::vector<const char*>& addrs) {
  NetInterface n{name, up, loopback, {}};
  for (const char* a : addrs) n.addresses.push_back(raw(a));
  return n;
}

TEST(LANAddressesTest, EachAddressGetsItsLabelOrIsLeftOut) {
  struct Case {
    const char* address;
    const char* ip;  // empty when the address is left out
    const char* label;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", "Same Wi-Fi"},
      {"192.168.0.0", "192.168.0.0", "Same Wi-Fi"},
      {"192.167.255.255", "", ""},
      {"192.169.0.1", "", ""},
      {"10.0.0.1", "10.0.0.1", "Same Wi-Fi"},
      {"10.255.255.255", "10.255.255.255", "Same Wi-Fi"},
      {"11.0.0.1", "", ""},
      {"172.16.0.0", "172.16.0.0", "Same Wi-Fi"},
      {"172.31.255.255", "172.31.255.255", "Same Wi-Fi"},
      {"172.15.255.255", "", ""},
      {"172.32.0.0", "", ""},
      {"100.64.0.0", "100.64.0.0", "Tailscale"},
      {"100.101.102.103", "100.101.102.103", "Tailscale"},
      {"100.127.255.255", "100.127.255.255", "Tailscale"},
      {"100.63.255.255", "", ""},
      {"100.128.0.0", "", ""},
      {"8.8.8.8", "", ""},
      {"169.254.10.1", "", ""},
      {"127.0.0.1", "", ""},
      // IPv4 written in IPv6 form counts as IPv4 and is shown dotted.
      {"::ffff:192.168.5.5", "192.168.5.5", "Same Wi-Fi"},
      {"::ffff:100.100.1.1", "100.100.1.1", "Tailscale"},
      // Only the mapped form is IPv4; the old "compatible" form and real IPv6 are not.
      {"::192.168.5.5", "", ""},
      {"fd7a:115c:a1e0::1", "", ""},
      {"fe80::1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto got = ClassifyLAN({nic("eth0", true, false, {c.address})});
    if (c.ip[0] == '\0') {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].ip, c.ip);
      EXPECT_EQ(got[0].label, c.label);
    }
  }
}

TEST(LANAddressesTest, KeepsInterfaceAndAddressOrderSkippingDownAndLoopbackInterfaces) {
  const std::vector<NetInterface> system = {
      nic("lo", true, true, {"127.0.0.1", "::1", "10.1.1.1"}),
      nic("eth0", true, false, {"192.168.1.20", "fe80::1", "8.8.4.4", "10.0.0.7"}),
      nic("wlan0", false, false, {"192.168.0.9"}),
      nic("tailscale0", true, false, {"fd7a:115c:a1e0::1", "100.101.102.103"}),
      nic("docker0", true, false, {"172.17.0.1"}),
      nic("br0", true, false, {"192.168.1.20"}),
      nic("wwan0", true, false, {}),
  };
  const std::vector<Address> want = {
      {"192.168.1.20", "Same Wi-Fi"},   {"10.0.0.7", "Same Wi-Fi"},
      {"100.101.102.103", "Tailscale"}, {"172.17.0.1", "Same Wi-Fi"},
      {"192.168.1.20", "Same Wi-Fi"},  // the same address twice stays twice
  };
  EXPECT_EQ(ClassifyLAN(system), want);
  EXPECT_TRUE(ClassifyLAN({nic("eth0", true, false, {"203.0.113.5", "fe80::2"})}).empty());
}

TEST(LANAddressesTest, TheSystemListGroupsAddressesUnderTheirInterface) {
  const auto system = NetInterfaces();
  bool loopbackSeen = false;
  for (const auto& n : system) {
    SCOPED_TRACE(n.name);
    int sameName = 0;
    // Each interface also meets itself in this loop, so a count of 1 means that no second entry
    // has its name.
    for (const auto& other : system) sameName += other.name == n.name ? 1 : 0;
    EXPECT_EQ(sameName, 1);
    for (const auto& a : n.addresses) {
      if (n.loopback && a == raw("127.0.0.1")) loopbackSeen = true;
    }
  }
  EXPECT_TRUE(loopbackSeen) << "the loopback interface with 127.0.0.1 is missing";
  for (const auto& a : LANAddresses()) EXPECT_NE(a.ip.rfind("127.", 0), 0u) << a.ip;
}

}  // namespace
}  // namespace brevanto::platform
