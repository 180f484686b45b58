// Requests and responses as plain values, so that handlers are ordinary functions that tests
// call without sockets and the relay calls without HTTP. Only server.cpp turns them into bytes on
// a connection.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto::web {

// Header fields in arrival order. Names compare without regard to case; a name may repeat
// (Set-Cookie, Cookie).
class Headers {
 public:
  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string path;      // percent-decoded, as sent ("/a/../b" stays as it is)
  std::string rawQuery;  // still encoded, without the "?"
  std::string body;
  std::string remoteAddr;  // "127.0.0.1:53122", "[::1]:53122", or "relay:0"
  // The connection comes from a program of the user this program runs as (the kernel says who
  // owns the socket at its other end). Set by the server; false for everything else, since
  // another account's programs on this computer reach the loopback address too.
  bool fromThisUser = false;
  // The other end is a socket of this computer owned by another account, on loopback or on one of
  // this computer's own addresses. Such a caller is never a phone, whatever cookie it carries.
  bool fromOtherAccount = false;
  Headers headers;
  std::map<std::string, std::string> pathValues;  // filled by the router from "{name}"
  // Requested when the caller has gone away, so a handler waiting for someone else (the cloud
  // service) can give up; never requested when the request did not come over a connection.
  std::stop_token stop;

  // The first value of a query parameter, decoded ("+" is a space); nothing when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The first cookie of that name; nothing when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Every cookie of that name, in order (a browser sends one per path and domain that set it).
  std::vector<std::string> Cookies(std::string_view name) const;
  // A value matched by "{name}" in the route's pattern; "" when the pattern has none.
  std::string PathValue(const std::string& name) const;
};

// A handler's answer. With `file` set, the body is ignored and the server sends that file,
// choosing the status itself: 200, 206 for a byte range, 304 when the client's copy is current,
// 416 for a range outside the file, 404 when the file cannot be opened.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<std::filesystem::path> file;
};

using Handler = std::function<Response(const Request&)>;

// What the server learns from a request's line and headers alone, before it reads any body.
struct Admitted {
  std::optional<Response> refusal;  // sent instead of calling the handler
  bool paired = false;              // the request carries the current pairing cookie
  bool takesBody = true;            // the route it goes to may read a body
};
using Admission = std::function<Admitted(const Request&)>;

// A plain-text answer: "Content-Type: text/plain; charset=utf-8" and the text with a line feed.
Response PlainText(int status, std::string_view text);

// "404 page not found" as plain text.
Response NotFound();

// A redirect; location is sent as given, so it must already be encoded.
Response Redirect(int status, std::string_view location);

// Decodes %XX escapes; with plusAsSpace, "+" becomes a space. Nothing on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// Fills the request's path (percent-decoded) and raw query from a request target
// "/path?query", as the server does for every request; false for a target that does not start
// with "/" or whose path has a bad escape.
bool SetTarget(Request& req, std::string_view target);

// Escapes what may not appear in the path of a URL.
std::string EscapePath(std::string_view path);

}  // namespace brevanto::web
