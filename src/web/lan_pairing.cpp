#include "web/lan_pairing.h"

#include "base/percent.h"
#include "previews/qr.h"

namespace brevanto::web {

std::string LANPairingURL(const std::string& ip, int port, const std::string& token) {
  const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  return "http://" + host + ":" + std::to_string(port) + "/m?k=" + PercentEncode(token);
}

nlohmann::json LANAnswer(const std::vector<platform::Address>& addresses, int port,
                         const std::string& token) {
  nlohmann::json list = nullptr;
  for (const auto& a : addresses) {
    const std::string url = LANPairingURL(a.ip, port, token);
    list.push_back({{"label", a.label}, {"url", url}, {"qr", qrDataURI(url)}});
  }
  return {{"addresses", list}};
}

std::string TerminalQR(const std::string& url, bool colours) {
  auto matrix = MakeQRMatrix(url);
  if (!matrix) return {};
  return QRTerminalText(*matrix, colours);
}

std::string PairingText(const std::vector<platform::Address>& addresses, int port,
                        const std::string& token, bool colours) {
  if (addresses.empty()) {
    return "No network connection found.\n"
           "To try the phone page in a browser on this computer, open " +
           LANPairingURL("127.0.0.1", port, token) + "\n";
  }
  std::string out =
      "Pair a phone: scan a code with its camera, or open the link on it. Keep the links to "
      "yourself: each one lets a phone sort your files.\n";
  for (const auto& a : addresses) {
    const std::string url = LANPairingURL(a.ip, port, token);
    out += "\n" + a.label + ": " + url + "\n" + TerminalQR(url, colours);
  }
  return out;
}

}  // namespace brevanto::web
