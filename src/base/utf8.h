// UTF-8 in its strict form: no overlong sequences, no surrogates (U+D800 to U+DFFF), nothing
// above U+10FFFF. File names on Linux are arbitrary bytes, so each caller decides what to do with
// a byte that does not start a valid sequence; these functions only tell it apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

// Decodes the sequence at the start of `s` into `rune` and returns its length, 1 to 4; returns 0
// and leaves `rune` alone when `s` is empty or does not start with a whole valid sequence (a
// stray continuation byte, a sequence cut short, an overlong form, a surrogate, a code point
// above U+10FFFF).
size_t DecodeUTF8(std::string_view s, char32_t& rune);

// Appends the encoding of `rune`. A surrogate or a value above U+10FFFF, which have none, is
// written as U+FFFD.
void EncodeUTF8(char32_t rune, std::string& out);

// The length of the longest prefix of `s` that is valid UTF-8.
size_t ValidUTF8Prefix(std::string_view s);

// True when all of `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

// A copy of `s` with every byte that does not begin a valid sequence replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

}  // namespace brevanto
