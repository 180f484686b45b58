// The framing both systems' helper links share: a message goes as a header, which begins with
// the message's length in four bytes, little-endian (Windows follows it with the value of a
// handle handed over), and then the message's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/result.h"
#include "platform/helper.h"

namespace brevanto::platform::helper_internal {

inline constexpr size_t kLengthBytes = 4;

// `bytes` bytes of `value` at `out`, lowest first.
inline void PutLittleEndian(unsigned char* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint64_t GetLittleEndian(const unsigned char* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

// The rest of a message whose header gave `length` (and `file`, owned from here on, whatever
// follows), read by `readExactly(buf, n)`: a Result<bool> that is false when the time ran out,
// which is then nothing.
template <class ReadExactly>
Result<std::optional<Channel::Message>> ReadBody(uint64_t length, std::optional<ReadOnlyFile> file,
                                                 ReadExactly readExactly) {
  if (length > Channel::kMaxMessage) return Fail("helper link: message too large");
  Channel::Message m;
  m.bytes.resize(static_cast<size_t>(length));
  auto got = readExactly(m.bytes.data(), m.bytes.size());
  if (!got) return tl::unexpected(got.error());
  if (!*got) return std::nullopt;
  m.file = std::move(file);
  return m;
}

}  // namespace brevanto::platform::helper_internal
