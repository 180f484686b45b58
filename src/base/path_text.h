// Path texts as strings, for the places that name a file to a person or to a rule.
#pragma once

#include <string_view>

namespace brevanto {

// The last element of a "/"-separated path, ignoring trailing separators: "b" for "/a/b" and
// "/a/b/", the whole text when it has no "/", and "/" for "/".
constexpr std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace brevanto
