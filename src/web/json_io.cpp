#include "web/json_io.h"

#include <sstream>

#include "base/json.h"

namespace brevanto::web {
namespace {

Response jsonResponse(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Cache-Control", "no-store");
  r.body = std::move(text);
  r.body += '\n';
  return r;
}

}  // namespace

Response jsonOut(const nlohmann::json& value) { return jsonResponse(200, WriteJSON(value)); }

Response jsonOut(const nlohmann::ordered_json& value) {
  return jsonResponse(200, WriteJSON(value));
}

Response jsonErr(int status, std::string_view message) {
  return jsonResponse(status, WriteJSON(nlohmann::json{{"error", message}}));
}

int StatusFor(const Error& e) {
  // No default: a new code must be given its status here.
  switch (e.code) {
    case Errc::BadInput:
    case Errc::UnknownDeck:
    case Errc::UnknownAction:
    case Errc::NoDestination:
    case Errc::BadDestination:
    case Errc::MalformedFrame:
      return 400;
    case Errc::NotFound:
    case Errc::NoPreview:
      return 404;
    case Errc::AlreadyDecided:
    case Errc::Conflict:
      return 409;
    case Errc::Gone:
    case Errc::OutOfScope:
      return 410;
    case Errc::NotLinked:
      return 412;
    case Errc::Internal:
      return 500;
    case Errc::Service:
    case Errc::DeviceNotAuthorised:
      return 502;
  }
  return 500;
}

Result<nlohmann::json> readJSON(const Request& req) {
  const std::string_view body = std::string_view(req.body).substr(0, kMaxJSONBody);
  // The stream reader stops after the first complete value, unlike json::parse, which insists
  // on the end of the input.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errc::BadInput, std::string("decode json: ") + e.what());
  }
  return value;
}

}  // namespace brevanto::web
