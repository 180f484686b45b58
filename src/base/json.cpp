#include "base/json.h"

#include <nlohmann/json.hpp>

namespace brevanto {
namespace {

// The characters below occur in dumped JSON only inside strings, so replacing them in the whole
// text is the same as escaping them while writing. U+2028 and U+2029 end lines in older
// JavaScript, so they are escaped as well.
std::string escapeForPages(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
            (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
          out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class J>
std::string write(const J& value, int indent) {
  return escapeForPages(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string WriteJSON(const nlohmann::json& value, int indent) { return write(value, indent); }

std::string WriteJSON(const nlohmann::ordered_json& value, int indent) {
  return write(value, indent);
}

bool ReadJSONText(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadJSONBool(const nlohmann::json& obj, const char* key, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool ReadJSONInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

namespace {

template <class T>
bool readNumber(const nlohmann::json& obj, const char* key, T& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<T>();
  return true;
}

}  // namespace

bool ReadJSONNumber(const nlohmann::json& obj, const char* key, int64_t& out) {
  return readNumber(obj, key, out);
}

bool ReadJSONNumber(const nlohmann::json& obj, const char* key, double& out) {
  return readNumber(obj, key, out);
}

}  // namespace brevanto
