#include <locale.h>
#include <wctype.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/text.h"

namespace brevanto::platform {
namespace {

// C.UTF-8 is built into the C library (glibc 2.35 and later), whatever locales are installed.
locale_t utf8Locale() {
  // Made once, on first use, and kept until the process ends; null when newlocale fails.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc));
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  // Final sigma U+03C2 goes up to U+03A3, then down to U+03C3, where medial sigma also ends.
  return static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(r), loc), loc));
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
