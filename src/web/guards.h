// Who may reach what. The server listens on every interface, so three kinds of caller share one
// socket: the browser on this computer (everything), a paired phone on the home network (the
// phone app and its API, recognised by the pairing cookie), and nobody else. The relay does not
// come through here; it calls the phone API directly.
//
// Every check reads the LAN token from a fresh snapshot of the configuration, so a replaced token
// unpairs every phone from the next request on. All functions may run on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "web/http.h"

namespace brevanto::web {

inline constexpr std::string_view kPairingCookie = "brevanto_lan";

// A loopback connection from a program of this user (fromThisUser) that names this computer as
// "127.0.0.1", "localhost", "::1" or "[::1]" (byte for byte, with or without a port) in its Host
// header. Another account's programs count as callers from the network. Any other name, even one
// that resolves to loopback, is not local: a page from another site could otherwise reach the
// dashboard through a name it controls.
bool isLocal(const Request& req);

// One of the request's pairing cookies carries the current LAN token, and the caller is not
// another account of this computer.
bool lanAuthed(const Config& cfg, const Request& req);

// GET and HEAD always; any other method only with the header "X-Brevanto: 1", which a plain form
// post or another site's page cannot send.
bool csrfOK(const Request& req);

// Equal length and equal bytes, examining every byte whatever differs (CRYPTO_memcmp); false when
// either is empty, so an empty token can never pair anything.
bool TokenMatches(std::string_view given, std::string_view token);

// A request another site's page made: "Sec-Fetch-Site" is "cross-site" or "same-site", or an
// "Origin" is sent that is not "http://" followed by the Host header. Such pages may not read or
// change anything here, not even by embedding a picture.
bool CrossSite(const Request& req);

// The checks of the guards below, for callers that hold only a request's line and headers: the
// refusal to send, or nothing when the request may go on.
//
// CheckAccount refuses (403) a caller that is another account of this computer (fromOtherAccount):
// such a caller could have taken a phone's cookie by listening on a port the phone once used.
std::optional<Response> CheckAccount(const Request& req);
std::optional<Response> CheckLocal(const Request& req);
std::optional<Response> CheckLANOrLocal(const Config& cfg, const Request& req);

// 403 "cross-site request refused" if CrossSite; then 403 "only available on this computer"
// unless isLocal; then 403 "missing request header" unless csrfOK.
Handler localOnly(Handler next);

// 403 for another account of this computer (CheckAccount); 403 "cross-site request refused" if
// CrossSite; then 401 "not paired — scan the QR code on your computer" unless isLocal or
// lanAuthed; then 403 "missing request header" unless csrfOK.
Handler lanOrLocal(std::shared_ptr<Config> cfg, Handler next);

// The security headers every response carries, errors and redirects included.
void AddSecurityHeaders(Response& r);
Handler securityHeaders(Handler next);

// Sets "Cache-Control: public, max-age=SECONDS" on what next answers.
Handler cacheFor(int seconds, Handler next);

// "GET /m": pairing by the "k" link, the phone app for local or paired callers, and the unpaired
// page (401) for everyone else; another account of this computer gets CheckAccount's 403.
Response servePhone(const Config& cfg, const Request& req);

// The Set-Cookie value that pairs a phone with token.
std::string PairingCookie(std::string_view token);

}  // namespace brevanto::web
