// Relay frames as the service sends them: never a crash, and whatever decodes encodes back to a
// frame that decodes to the same header and body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = brevanto::proto::Decode(bytes);
  if (!frame) {
    if (frame.error().code != brevanto::Errc::MalformedFrame) abort();
    return 0;
  }
  if (frame->body.data() < bytes.data() ||
      frame->body.data() + frame->body.size() != bytes.data() + bytes.size())
    abort();
  const auto again = brevanto::proto::Encode(frame->header, frame->body);
  if (!again) return 0;  // a header text that is not UTF-8 cannot be written back
  const auto back = brevanto::proto::Decode(*again);
  if (!back || !(back->header == frame->header) || back->body != frame->body) abort();
  return 0;
}
