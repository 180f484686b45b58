// How a file answer goes out: the status, the range of the file to send, and the headers, from
// the request's conditional and Range headers. Kept apart from the server so it is testable
// without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace brevanto::web {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Given a handler's answer with `file` set, the size and modification time of the opened file:
// fills in Content-Type (by extension, unless set), Last-Modified, Accept-Ranges, and chooses
//   304 when If-None-Match matches the answer's ETag, or, without If-None-Match, when the file is
//       not newer than If-Modified-Since (GET and HEAD only);
//   416 with "Content-Range: bytes */SIZE" for a Range that does not fit the file;
//   206 with Content-Range for one satisfiable range (If-Range permitting);
//   200 for the whole file otherwise (several ranges are answered with the whole file).
// `range` is what to send for 200 and 206. An answer whose status is not 200 is sent whole as is.
Response PlanFileResponse(const Request& req, Response resp, uint64_t size,
                          std::chrono::system_clock::time_point mtime, ByteRange& range);

// The answer when the file cannot be opened: 404, 403 or 500 as plain text, without the headers
// that described the file.
Response FileOpenFailed(Response resp, int status);

// Whether an If-None-Match header names etag (or is "*"), by the weak comparison the header
// asks for: "W/" prefixes are ignored. An empty header matches nothing.
bool NoneMatch(std::string_view header, std::string_view etag);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace brevanto::web
