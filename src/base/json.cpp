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

namespace {

// A missing key or null leaves `out` as it is; a value that fails `fits` returns false.
template <class T>
bool readMember(const nlohmann::json& obj, const char* key, T& out,
                bool (nlohmann::json::*fits)() const noexcept) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!((*it).*fits)()) return false;
  out = it->get<T>();
  return true;
}

}  // namespace

bool ReadJSONText(const nlohmann::json& obj, const char* key, std::string& out) {
  return readMember(obj, key, out, &nlohmann::json::is_string);
}

bool ReadJSONBool(const nlohmann::json& obj, const char* key, bool& out) {
  return readMember(obj, key, out, &nlohmann::json::is_boolean);
}

bool ReadJSONInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  return readMember(obj, key, out, &nlohmann::json::is_number_integer);
}

bool ReadJSONNumber(const nlohmann::json& obj, const char* key, int64_t& out) {
  return readMember(obj, key, out, &nlohmann::json::is_number);
}

bool ReadJSONNumber(const nlohmann::json& obj, const char* key, double& out) {
  return readMember(obj, key, out, &nlohmann::json::is_number);
}

}  // namespace brevanto
