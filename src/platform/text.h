// Unicode case mapping, the same on every system: from tables made from the Unicode Character
// Database (base/case_map.h), never from the C library or the process locale, whose tables differ
// between systems.
//
// One rule decides whether two names differ only in letter case, wherever the program asks
// (paths, the Bin, folder names, configuration keys): each character is mapped to its simple case
// fold. Folding joins the variants that a plain lower-casing keeps apart: the final and the medial
// sigma, the long s and s, the Kelvin sign and k. The mapping is one character to one character,
// so "ß" matches "ẞ" but not "SS", and the Turkish dotted and dotless i stay apart from i. Bytes
// that are not valid UTF-8 are not characters: they are kept as they are and match only
// themselves.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brevanto::platform {

// The simple lower-case mapping of one Unicode code point; code points without one are returned
// unchanged.
char32_t LowerRune(char32_t r);

// The simple case fold of one code point.
char32_t FoldRune(char32_t r);

// UTF-8 text with every character replaced by its case fold; bytes that are not valid UTF-8 are
// kept as they are.
std::string FoldCase(std::string_view text);

// True when both texts have the same case fold.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace brevanto::platform
