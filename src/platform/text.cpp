#include "platform/text.h"

#include "base/ascii.h"
#include "base/case_map.h"
#include "base/utf8.h"

namespace brevanto::platform {
namespace {

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return SimpleLower(r);
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return SimpleFold(r);
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += AsciiLower(text[i++]);
      continue;
    }
    char32_t r = 0;
    const size_t n = DecodeUTF8(text.substr(i), r);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    EncodeUTF8(FoldRune(r), out);
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) return EqualAsciiFold(a, b);
  return FoldCase(a) == FoldCase(b);
}

}  // namespace brevanto::platform
