// Pairing a phone on the home network: the links a phone opens and their QR codes, as the
// dashboard shows them. A pairing link carries the LAN token, so whoever holds it can use the
// phone API: links are shown to the local user only and never written to the log.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/lan.h"

namespace brevanto::web {

// "http://", the address and port joined as host and port (an address with a colon goes in
// square brackets), "/m?k=" and the token. The token is percent-encoded where it holds anything
// but letters, digits and "-._~", which leaves every token the program makes unchanged.
std::string LANPairingURL(const std::string& ip, int port, const std::string& token);

// {"addresses": [{"label": …, "url": …, "qr": data URI of the url}, …]} in the order given;
// "addresses" is null, not an empty array, when there is no address.
nlohmann::json LANAnswer(const std::vector<platform::Address>& addresses, int port,
                         const std::string& token);

// The pairing code of a link drawn for a terminal (QRTerminalText); empty when the link cannot be
// encoded.
std::string TerminalQR(const std::string& url, bool colours);

// What "--pair" prints: for each address, in the order given, its label and link and the link's
// code drawn for a terminal. With no address it says "No network connection found." and gives the
// link of this computer itself (127.0.0.1), without a code, since a phone cannot reach it.
std::string PairingText(const std::vector<platform::Address>& addresses, int port,
                        const std::string& token, bool colours);

}  // namespace brevanto::web
