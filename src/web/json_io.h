// JSON in and out of the API handlers. Every API answer is one JSON value and a line feed, sent
// with "Content-Type: application/json" and "Cache-Control: no-store".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "web/http.h"

namespace brevanto::web {

// Bodies longer than this are cut there before decoding, so the cut value fails to decode.
inline constexpr size_t kMaxJSONBody = 65536;

// Status 200 and the value: ad-hoc objects (json) with sorted keys, records (ordered_json) in
// their field order; "<", ">" and "&" escaped.
Response jsonOut(const nlohmann::json& value);
Response jsonOut(const nlohmann::ordered_json& value);

// The given status and {"error": message}.
Response jsonErr(int status, std::string_view message);

// The HTTP status that answers an error, by its code: 400 bad input, 404 no such thing, 409 a
// conflict, 410 gone or out of scope, 412 not linked, 500 internal, 502 the cloud service failed.
// A failure of the store or the disk is Errc::Internal and so always 500, never "not found".
int StatusFor(const Error& e);

// Decodes the first JSON value of the body's first 64 KiB; what follows that value is ignored.
// Invalid JSON (including invalid UTF-8 in strings) is an error (Errc::BadInput).
Result<nlohmann::json> readJSON(const Request& req);

}  // namespace brevanto::web
