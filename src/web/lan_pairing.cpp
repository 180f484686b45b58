#include "web/lan_pairing.h"

#include "previews/qr.h"

namespace brevanto::web {
namespace {

std::string queryEscape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string lanPairingURL(const std::string& ip, int port, const std::string& token) {
  const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  return "http://" + host + ":" + std::to_string(port) + "/m?k=" + queryEscape(token);
}

nlohmann::json lanAnswer(const std::vector<platform::Address>& addresses, int port,
                         const std::string& token) {
  nlohmann::json list = nullptr;
  for (const auto& a : addresses) {
    const std::string url = lanPairingURL(a.ip, port, token);
    list.push_back({{"label", a.label}, {"url", url}, {"qr", qrDataURI(url)}});
  }
  return {{"addresses", list}};
}

}  // namespace brevanto::web
