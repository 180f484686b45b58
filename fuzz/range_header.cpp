// Range, If-Range and conditional headers against a file of some size: any answer is one of the
// documented statuses, and a range to send always lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/file_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t fileSize = 0;
  std::memcpy(&fileSize, data, 4);
  fileSize %= 1u << 20;
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  // The header values, separated by newlines: Range, If-Range, If-None-Match, If-Modified-Since.
  std::string values[4];
  size_t start = 0;
  for (int i = 0; i < 4 && start <= text.size(); ++i) {
    const size_t nl = text.find('\n', start);
    values[i] = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
  }
  brevanto::web::Request req;
  req.method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  const char* names[4] = {"Range", "If-Range", "If-None-Match", "If-Modified-Since"};
  for (int i = 0; i < 4; ++i) {
    if (!values[i].empty()) req.headers.Add(names[i], values[i]);
  }
  brevanto::web::Response resp;
  resp.file = "/nowhere/file.jpg";
  resp.headers.Set("ETag", "\"v1\"");
  brevanto::web::ByteRange range;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto out = brevanto::web::PlanFileResponse(req, resp, fileSize, mtime, range);
  switch (out.status) {
    case 200:
      if (range.offset != 0 || range.length != fileSize) abort();
      break;
    case 206:
      if (range.length == 0 || range.offset + range.length > fileSize) abort();
      break;
    case 304:
    case 416:
      break;
    default:
      abort();
  }
  return 0;
}
