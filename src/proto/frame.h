// The relay's frames: one binary WebSocket message each, a 4-byte big-endian header length, a
// compact JSON header saying what the frame is, and the raw body bytes after it. Nothing here
// knows about sockets or the rest of the program.
//
// Errors: Decode gives Errc::MalformedFrame "malformed frame" for every frame it cannot read;
// the JSON reader's own error is not passed on. Both functions are pure and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brevanto::proto {

// The JSON header of a frame. Empty texts, zero numbers and an empty table are left out when
// written; a reader treats a missing key as that empty value.
struct Header {
  std::string type;                            // "t": "hello", "req", "res"; others are ignored
  uint64_t id = 0;                             // "id": pairs an answer with its request
  std::string method;                          // "m"
  std::string path;                            // "p": the request target, query included
  std::map<std::string, std::string> headers;  // "h": one value per name, written sorted
  int status = 0;                              // "s"
  std::string version;                         // "v"

  bool operator==(const Header&) const = default;
};

// The largest JSON header a frame may have: a request's method, target and headers fit many
// times over, and a reader never hands more than this to the JSON parser.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct Frame {
  Header header;
  std::string_view body;  // the tail of the bytes given to Decode, not a copy
};

// The frame bytes of a header and a body.
Result<std::string> Encode(const Header& header, std::string_view body);

// Reads a frame; the body views `frame`, which must outlive it. A header over kMaxHeaderBytes is
// malformed, whatever it holds.
Result<Frame> Decode(std::string_view frame);

}  // namespace brevanto::proto
