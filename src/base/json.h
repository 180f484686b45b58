// JSON text as this program writes it everywhere: records keep their field order (ordered_json),
// ad-hoc objects have sorted keys (json), "<", ">" and "&" are written as \u003c, \u003e and
// \u0026 so a value can never close a script or style element of a page, and bytes that are not
// valid UTF-8 (file names on Linux are arbitrary bytes) become U+FFFD instead of failing.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace brevanto {

// indent < 0 writes one line; otherwise one key per line with that many spaces per level.
std::string WriteJSON(const nlohmann::json& value, int indent = -1);
std::string WriteJSON(const nlohmann::ordered_json& value, int indent = -1);

// Members read leniently: a missing key or null leaves `out` as it is; a value of another type
// returns false.
bool ReadJSONText(const nlohmann::json& obj, const char* key, std::string& out);
bool ReadJSONBool(const nlohmann::json& obj, const char* key, bool& out);
// A whole number only.
bool ReadJSONInt(const nlohmann::json& obj, const char* key, int64_t& out);
// Any number, converted to the type of `out`.
bool ReadJSONNumber(const nlohmann::json& obj, const char* key, int64_t& out);
bool ReadJSONNumber(const nlohmann::json& obj, const char* key, double& out);

}  // namespace brevanto
