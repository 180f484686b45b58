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

// Decodes the first JSON value of the body's first 64 KiB; what follows that value is ignored.
// Invalid JSON (including invalid UTF-8 in strings) is an error.
Result<nlohmann::json> readJSON(const Request& req);

}  // namespace brevanto::web
