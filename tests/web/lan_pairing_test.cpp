#include "web/lan_pairing.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace brevanto::web {
namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";

TEST(LanPairingTest, TheLinkNamesAddressPortAndToken) {
  struct Case {
    const char* ip;
    int port;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.20", 4848, kToken, "http://192.168.1.20:4848/m?k=" + kToken},
      {"100.101.102.103", 4851, kToken, "http://100.101.102.103:4851/m?k=" + kToken},
      {"fe80::1", 4848, kToken, "http://[fe80::1]:4848/m?k=" + kToken},
      // A token edited by hand still reaches the phone intact.
      {"10.0.0.2", 4848, "a+b&c=d#e f", "http://10.0.0.2:4848/m?k=a%2Bb%26c%3Dd%23e%20f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LANPairingURL(c.ip, c.port, c.token), c.want);
  }
}

TEST(LanPairingTest, TheAnswerListsEveryAddressInOrderWithItsCode) {
  const auto answer =
      LANAnswer({{"192.168.1.20", "Same Wi-Fi"}, {"100.101.102.103", "Tailscale"}}, 4848, kToken);
  const auto& list = answer.at("addresses");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("label"), "Same Wi-Fi");
  EXPECT_EQ(list[0].at("url"), "http://192.168.1.20:4848/m?k=" + kToken);
  EXPECT_EQ(list[1].at("label"), "Tailscale");
  EXPECT_EQ(list[1].at("url"), "http://100.101.102.103:4848/m?k=" + kToken);
  for (const auto& a : list) {
    EXPECT_EQ(a.at("qr").get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  }
  EXPECT_NE(list[0].at("qr"), list[1].at("qr"));
}

TEST(LanPairingTest, NoAddressGivesNullNotAnEmptyList) {
  EXPECT_EQ(WriteJSON(LANAnswer({}, 4848, kToken)), R"({"addresses":null})");
}

TEST(LanPairingTest, TheTerminalTextGivesEveryAddressItsLinkAndCode) {
  const std::string wifi = "http://192.168.1.20:4851/m?k=" + kToken;
  const std::string tailnet = "http://100.101.102.103:4851/m?k=" + kToken;
  for (const bool colours : {false, true}) {
    SCOPED_TRACE(colours);
    const std::string text = PairingText(
        {{"192.168.1.20", "Same Wi-Fi"}, {"100.101.102.103", "Tailscale"}}, 4851, kToken, colours);
    const std::string codes = "\nSame Wi-Fi: " + wifi + "\n" + TerminalQR(wifi, colours) +
                              "\nTailscale: " + tailnet + "\n" + TerminalQR(tailnet, colours);
    ASSERT_GE(text.size(), codes.size());
    EXPECT_EQ(text.substr(text.size() - codes.size()), codes);
    EXPECT_EQ(text.find('\n'), text.size() - codes.size() - 1) << "one line of guidance first";
    EXPECT_NE(TerminalQR(wifi, colours), TerminalQR(tailnet, colours));
    EXPECT_EQ(TerminalQR(wifi, colours).find("\x1b["), colours ? 0 : std::string::npos);
  }
}

TEST(LanPairingTest, WithoutAnAddressTheTerminalTextGivesThisComputersLink) {
  EXPECT_EQ(PairingText({}, 4848, kToken, true),
            "No network connection found.\n"
            "To try the phone page in a browser on this computer, open "
            "http://127.0.0.1:4848/m?k=" +
                kToken + "\n");
}

}  // namespace
}  // namespace brevanto::web
