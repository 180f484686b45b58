#include <locale.h>
#include <wctype.h>

#include "platform/text.h"

namespace brevanto::platform {

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // C.UTF-8 is built into the C library (glibc 2.35 and later), whatever locales are installed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace brevanto::platform
