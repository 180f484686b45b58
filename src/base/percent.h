// Percent-encoding (RFC 3986) of text that goes into a URL or a file that holds one.
#pragma once

#include <string>
#include <string_view>

namespace brevanto {

// The characters RFC 3986 leaves unreserved besides letters and digits.
inline constexpr std::string_view kUnreservedMarks = "-._~";

// `text` with every byte that is neither an ASCII letter or digit nor one of `keep` written as
// "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view text, std::string_view keep = kUnreservedMarks);

}  // namespace brevanto
