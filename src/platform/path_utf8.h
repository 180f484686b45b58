// Where path text meets std::filesystem::path, and the path comparisons with this system's
// letter-case rule.
//
// Text (the store, the configuration, JSON, log lines, texts for people) is UTF-8 everywhere.
// A std::filesystem::path built from a narrow string, and its string(), use the system's narrow
// encoding, which on Windows is a code page and not UTF-8; every conversion between the two goes
// through these two functions instead.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/path_text.h"
#include "platform/text.h"

namespace brevanto {
namespace platform {

// The path named by UTF-8 text.
std::filesystem::path PathFromUTF8(std::string_view text);

// The UTF-8 text of a path.
std::string PathToUTF8(const std::filesystem::path& path);

}  // namespace platform

// Whether `path` is `base` or lies below it, without regard to letter case (platform::FoldCase,
// so `within(a, b)` holds for every pair that samePath joins). Both are cleaned first.
inline bool within(std::string_view path, std::string_view base) {
  return within(path, base, platform::FoldCase);
}

// True when both paths are equal after cleaning, compared without regard to letter case
// (platform::EqualFold), on every system.
inline bool samePath(std::string_view a, std::string_view b) {
  return platform::EqualFold(cleanPath(a), cleanPath(b));
}

// The same for two paths; a path and a text are compared only once the caller has said which
// way to convert.
template <class P>
requires std::same_as<P, std::filesystem::path>
bool within(const P& path, const P& base) {
  return within(platform::PathToUTF8(path), platform::PathToUTF8(base));
}
template <class P>
requires std::same_as<P, std::filesystem::path>
bool samePath(const P& a, const P& b) {
  return samePath(platform::PathToUTF8(a), platform::PathToUTF8(b));
}

}  // namespace brevanto
