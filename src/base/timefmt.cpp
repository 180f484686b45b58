/*
 * Splits a millisecond count into hours, minutes, seconds and a trimmed fraction.
 */
#include "base/timefmt.h"

namespace brevanto {

std::string FormatDuration(int64_t ms) {
  if (ms == 0) return "0s";
  std::string sign;
  auto u = static_cast<uint64_t>(ms);
  if (ms < 0) {
    sign = "-";
    // Negating as unsigned stays defined for INT64_MIN, whose magnitude int64_t cannot hold.
    u = 0 - u;
  }
  if (u < 1000) return sign + std::to_string(u) + "ms";
  const uint64_t hours = u / 3'600'000;
  const uint64_t minutes = u / 60'000 % 60;
  const uint64_t seconds = u / 1000 % 60;
  const uint64_t frac = u % 1000;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac > 0) {
    std::string digits = std::to_string(frac);
    // Restores leading zeros: 2045 ms leaves 45, padded to 045, and prints 2.045s.
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace brevanto
