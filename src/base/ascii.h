// ASCII letter case, for the texts whose case rule is ASCII's alone: HTTP header names, URL
// schemes, file name extensions, and the fast path of the Unicode comparisons in platform/text.h.
#pragma once

#include <string>
#include <string_view>

namespace brevanto {

// `c` with "A" to "Z" lowered; every other byte as it is.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `c` with "a" to "z" raised; every other byte as it is.
constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// `s` with "A" to "Z" lowered; every other byte as it is.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether `a` and `b` differ at most in the case of ASCII letters.
constexpr bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether `s` begins with `prefix`, ASCII letters compared without regard to case.
constexpr bool StartsWithAsciiFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualAsciiFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace brevanto
