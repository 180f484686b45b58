#include "base/path_text.h"

#include <vector>

namespace brevanto {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The root of a path and whether it is rooted at a separator. POSIX: "/" or nothing. Windows: a
// share ("\\server\share", rooted), a drive with or without a separator ("C:\", "C:"), a lone
// separator ("\", the current drive's root) or nothing. `size` counts the bytes of `path` the
// root takes, `text` is the root as cleanPath writes it.
struct Root {
  size_t size = 0;
  std::string text;
  bool rooted = false;
};

Root rootOf(std::string_view path, PathStyle style) {
  const auto sep = [&](size_t i) { return i < path.size() && IsPathSeparator(path[i], style); };
  if (style == PathStyle::Posix) {
    if (sep(0)) return {1, "/", true};
    return {};
  }
  if (sep(0) && sep(1) && path.size() > 2 && !sep(2)) {
    // A share: two elements after the double separator belong to the root.
    size_t i = 2;
    std::string text = "\\\\";
    for (int element = 0; element < 2; ++element) {
      if (element == 1) {
        if (!sep(i)) break;
        ++i;
        text += '\\';
      }
      const size_t start = i;
      while (i < path.size() && !sep(i)) ++i;
      text.append(path.substr(start, i - start));
    }
    return {i, text, true};
  }
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    if (sep(2)) return {3, std::string(path.substr(0, 2)) + '\\', true};
    return {2, std::string(path.substr(0, 2)), false};
  }
  if (sep(0)) return {1, "\\", true};
  return {};
}

}  // namespace

bool IsAbsolutePath(std::string_view path, PathStyle style) {
  const Root root = rootOf(path, style);
  if (style == PathStyle::Posix) return root.rooted;
  // On Windows a path needs both a drive or share and a separator after it.
  return root.rooted && root.text != "\\";
}

std::string cleanPath(std::string_view path, PathStyle style) {
  const Root root = rootOf(path, style);
  std::vector<std::string_view> parts;
  size_t i = root.size;
  while (i < path.size()) {
    size_t next = i;
    while (next < path.size() && !IsPathSeparator(path[next], style)) ++next;
    const std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!root.rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return root.text.empty() ? "." : root.text;
  std::string out = root.text;
  const char separator = PreferredSeparator(style);
  // A root that ends in a separator ("/", "C:\") needs none before the first element, a share
  // does, and a bare drive ("C:", relative to that drive's current folder) takes none.
  bool separate = root.rooted && !IsPathSeparator(root.text.back(), style);
  for (const std::string_view part : parts) {
    if (separate) out += separator;
    out += part;
    separate = true;
  }
  return out;
}

std::string JoinPath(std::string_view folder, std::string_view name, PathStyle style) {
  std::string p;
  p.reserve(folder.size() + 1 + name.size());
  p += folder;
  if (p.empty() || !IsPathSeparator(p.back(), style)) p += PreferredSeparator(style);
  p += name;
  return p;
}

bool PathHasElement(std::string_view path, std::string_view name, PathStyle style) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = i;
    while (next < path.size() && !IsPathSeparator(path[next], style)) ++next;
    if (path.substr(i, next - i) == name) return true;
    i = next + 1;
  }
  return false;
}

std::string SlashedPath(std::string_view path, PathStyle style) {
  std::string out(path);
  if (style == PathStyle::Windows) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

bool within(std::string_view path, std::string_view base, CaseFold fold, PathStyle style) {
  const std::string p = fold(cleanPath(path, style));
  const std::string b = fold(cleanPath(base, style));
  if (p == b) return true;
  if (rootOf(p, style).text != rootOf(b, style).text) return false;
  std::string_view rest;
  if (IsPathSeparator(b.back(), style)) {
    // A root with its separator ("/", "C:\"): every path on it lies below.
    if (!p.starts_with(b)) return false;
    rest = std::string_view(p).substr(b.size());
  } else if (b == ".") {
    rest = p;
  } else if (p.size() > b.size() && p.starts_with(b) && IsPathSeparator(p[b.size()], style)) {
    rest = std::string_view(p).substr(b.size() + 1);
  } else {
    return false;
  }
  return rest != ".." && !(rest.starts_with("..") && IsPathSeparator(rest[2], style));
}

}  // namespace brevanto
