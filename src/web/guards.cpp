#include "web/guards.h"

#include <openssl/crypto.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "base/ascii.h"
#include "web/assets.h"
#include "web/json_io.h"

namespace brevanto::web {
namespace {

// Splits "host:port" or "[v6]:port"; false when there is no port part or the colons are
// ambiguous.
bool splitHostPort(std::string_view hostport, std::string_view& host) {
  // "[::1]:8080" gives "::1", while a bare "::1" or "[::1]" returns false, so a colon inside an
  // address is not taken for the port separator.
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, close - 1);
    return hostport.find_first_of("[]", close + 1) == std::string_view::npos;
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  return host.find(':') == std::string_view::npos;
}

bool isLoopback(std::string_view host) {
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    // ::ffff:127.0.0.1 is the IPv4 loopback address written as IPv6.
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
  }
  return false;
}

}  // namespace

bool isLocal(const Request& req) {
  std::string_view remoteHost;
  if (!req.fromThisUser) return false;
  if (!splitHostPort(req.remoteAddr, remoteHost) || !isLoopback(remoteHost)) return false;
  const std::string hostHeader = req.headers.Get("Host");
  std::string_view host = hostHeader;
  // Split into its own variable because a failed split may already have written to it; host then
  // keeps the whole header. That is how "[::1]" without a port reaches the list below with its
  // brackets.
  if (std::string_view h; splitHostPort(hostHeader, h)) host = h;
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

bool TokenMatches(std::string_view given, std::string_view token) {
  // The length of a random token is no secret; its bytes are compared in constant time.
  if (given.empty() || token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool lanAuthed(const Config& cfg, const Request& req) {
  if (req.fromOtherAccount) return false;
  // Another service on this host can set a cookie of the same name that the browser sends
  // first, so any of them may carry the token.
  const std::string token = cfg.Snapshot().lanToken;
  for (const std::string& cookie : req.Cookies(kPairingCookie)) {
    if (TokenMatches(cookie, token)) return true;
  }
  return false;
}

bool csrfOK(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  const auto values = req.headers.Values("X-Brevanto");
  return !values.empty() && values.front() == "1";
}

bool CrossSite(const Request& req) {
  const std::string site = req.headers.Get("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") return true;
  if (!req.headers.Has("Origin")) return false;
  // Browsers send Origin on every cross-origin request and on same-origin ones that change
  // something; it must name exactly the host the request was sent to.
  const std::string host = req.headers.Get("Host");
  return host.empty() || !EqualAsciiFold(req.headers.Get("Origin"), "http://" + host);
}

namespace {

std::optional<Response> checkSameSite(const Request& req) {
  if (CrossSite(req)) return jsonErr(403, "cross-site request refused");
  return std::nullopt;
}

}  // namespace

std::optional<Response> CheckAccount(const Request& req) {
  if (req.fromOtherAccount) {
    return jsonErr(403, "This computer's other accounts can't use Brevanto's phone link.");
  }
  return std::nullopt;
}

std::optional<Response> CheckLocal(const Request& req) {
  if (auto refused = checkSameSite(req)) return refused;
  if (!isLocal(req)) return jsonErr(403, "only available on this computer");
  if (!csrfOK(req)) return jsonErr(403, "missing request header");
  return std::nullopt;
}

std::optional<Response> CheckLANOrLocal(const Config& cfg, const Request& req) {
  if (auto refused = CheckAccount(req)) return refused;
  if (auto refused = checkSameSite(req)) return refused;
  if (!isLocal(req) && !lanAuthed(cfg, req)) {
    return jsonErr(401, "not paired \u2014 scan the QR code on your computer");
  }
  if (!csrfOK(req)) return jsonErr(403, "missing request header");
  return std::nullopt;
}

Handler localOnly(Handler next) {
  return [next = std::move(next)](const Request& req) {
    if (auto refused = CheckLocal(req)) return std::move(*refused);
    return next(req);
  };
}

Handler lanOrLocal(std::shared_ptr<Config> cfg, Handler next) {
  return [cfg = std::move(cfg), next = std::move(next)](const Request& req) {
    if (auto refused = CheckLANOrLocal(*cfg, req)) return std::move(*refused);
    return next(req);
  };
}

void AddSecurityHeaders(Response& r) {
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.headers.Set("X-Frame-Options", "DENY");
  r.headers.Set("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
                "'unsafe-inline'; frame-ancestors 'none'");
  // Other sites' pages may not embed what this server answers (pictures, thumbnails, files).
  r.headers.Set("Cross-Origin-Resource-Policy", "same-origin");
}

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](const Request& req) {
    Response r = next(req);
    AddSecurityHeaders(r);
    return r;
  };
}

Handler cacheFor(int seconds, Handler next) {
  return [seconds, next = std::move(next)](const Request& req) {
    Response r = next(req);
    r.headers.Set("Cache-Control", "public, max-age=" + std::to_string(seconds));
    return r;
  };
}

std::string PairingCookie(std::string_view token) {
  return std::string(kPairingCookie) + "=" + std::string(token) +
         "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax";
}

Response servePhone(const Config& cfg, const Request& req) {
  if (auto refused = CheckAccount(req)) return std::move(*refused);
  if (const auto k = req.Query("k"); k && !k->empty()) {
    const std::string token = cfg.Snapshot().lanToken;
    if (!TokenMatches(*k, token)) {
      return PlainText(
          401, "This pairing link is not valid any more. Scan the QR code on your computer again.");
    }
    Response r = Redirect(302, "/m");
    r.headers.Add("Set-Cookie", PairingCookie(token));
    return r;
  }
  if (isLocal(req) || lanAuthed(cfg, req)) return serveFile(Tree::Phone, "index.html");
  Response r = serveFile(Tree::Phone, "unpaired.html");
  if (r.status == 200) r.status = 401;
  return r;
}

}  // namespace brevanto::web
