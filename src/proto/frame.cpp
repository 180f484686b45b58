#include "proto/frame.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brevanto::proto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kLengthBytes = 4;

tl::unexpected<Error> malformed() { return Fail(Errc::MalformedFrame, "malformed frame"); }

}  // namespace

Result<std::string> Encode(const Header& header, std::string_view body) {
  ordered_json j;
  // Written even when empty, unlike the fields below, which are left out at the value that
  // Decode's defaults give back.
  j["t"] = header.type;
  if (header.id != 0) j["id"] = header.id;
  if (!header.method.empty()) j["m"] = header.method;
  if (!header.path.empty()) j["p"] = header.path;
  if (!header.headers.empty()) {
    // A std::map iterates in sorted order, so the names inside "h" come out sorted.
    ordered_json h = ordered_json::object();
    for (const auto& [name, value] : header.headers) h[name] = value;
    j["h"] = std::move(h);
  }
  if (header.status != 0) j["s"] = header.status;
  if (!header.version.empty()) j["v"] = header.version;

  std::string text;
  try {
    // Header values can hold bytes from file names that are not UTF-8; they are written as
    // U+FFFD rather than failing the whole answer.
    text = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(std::string("encode frame: ") + e.what());
  }
  // A longer text would lose its upper bits in the cast below, and a reader would look for the
  // body in the wrong place.
  if (text.size() > std::numeric_limits<uint32_t>::max())
    return Fail("encode frame: header too large");

  const auto n = static_cast<uint32_t>(text.size());
  std::string out;
  out.reserve(kLengthBytes + text.size() + body.size());
  // Most significant byte first: a header of 300 bytes is written as 0, 0, 1, 44.
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out += text;
  out += body;
  return out;
}

Result<Frame> Decode(std::string_view frame) {
  if (frame.size() < kLengthBytes) return malformed();
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i])); };
  const uint32_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (n == 0 || n > kMaxHeaderBytes) return malformed();
  if (frame.size() - kLengthBytes < n) return malformed();

  const json j = json::parse(frame.substr(kLengthBytes, n), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return malformed();

  Frame out;
  Header& h = out.header;
  if (!ReadJSONText(j, "t", h.type) || !ReadJSONText(j, "m", h.method) ||
      !ReadJSONText(j, "p", h.path) || !ReadJSONText(j, "v", h.version)) {
    return malformed();
  }
  if (const auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return malformed();
    h.id = it->get<uint64_t>();
  }
  if (const auto it = j.find("s"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return malformed();
    const auto s = it->get<int64_t>();
    if (s < std::numeric_limits<int>::min() || s > std::numeric_limits<int>::max()) {
      return malformed();
    }
    h.status = static_cast<int>(s);
  }
  if (const auto it = j.find("h"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return malformed();
    for (const auto& [name, value] : it->items()) {
      if (value.is_null()) {
        h.headers[name] = "";
      } else if (value.is_string()) {
        h.headers[name] = value.get<std::string>();
      } else {
        return malformed();
      }
    }
  }
  out.body = frame.substr(kLengthBytes + n);
  return out;
}

}  // namespace brevanto::proto
