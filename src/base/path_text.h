// Path text: the rules for reading and writing paths held as UTF-8 strings, in one place.
//
// Paths are native inside the program: on Windows they hold a drive or a server share and "\",
// elsewhere they begin at "/". Text for people, and destinations exchanged with the phone and the
// AI, use "/" on every system. These functions work on text alone, never on the file system;
// platform/path_utf8.h turns text into a std::filesystem::path and back, and binds `within` and
// `samePath` to the system's letter-case rule.
//
// Each function takes the style of the system whose paths it reads, the running one by default,
// so the Windows rules can be exercised on any machine.
#pragma once

#include <string>
#include <string_view>

namespace brevanto {

enum class PathStyle {
  Posix,    // only "/" separates; "\" is an ordinary character of a name
  Windows,  // "\" and "/" both separate; "\" is written; drives ("C:") and shares ("\\srv\shr")
};

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// Whether `c` separates path elements in `style`.
constexpr bool IsPathSeparator(char c, PathStyle style = kNativePathStyle) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The separator `style` writes between elements.
constexpr char PreferredSeparator(PathStyle style = kNativePathStyle) {
  return style == PathStyle::Windows ? '\\' : '/';
}

// Whether `path` names the same place from whatever folder it is read: "/x" on POSIX; "C:\x",
// "C:/x" and "\\server\share" on Windows, where "C:x" (relative to the drive's current folder) and
// "\x" (relative to the current drive) are not.
bool IsAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

// The path with redundant separators, "." and ".." elements and trailing separators removed,
// lexically (links are not resolved), separated by PreferredSeparator. A ".." cannot climb above
// the root of an absolute path; the root itself ("/", "C:\", "\\server\share") stays. The empty
// path cleans to ".".
// Named with platform/path_utf8.h's within and samePath, which are renamed together with it.
// NOLINTNEXTLINE(readability-identifier-naming)
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// `folder` + separator + `name`, without doubling a final separator of `folder` (the root "/").
std::string JoinPath(std::string_view folder, std::string_view name,
                     PathStyle style = kNativePathStyle);

// The last element of a path, ignoring trailing separators: "b" for "/a/b" and "/a/b/", the whole
// text when it has no separator, and "/" for "/".
constexpr std::string_view BaseName(std::string_view path, PathStyle style = kNativePathStyle) {
  while (path.size() > 1 && IsPathSeparator(path.back(), style)) path.remove_suffix(1);
  size_t at = path.size();
  while (at > 0 && !IsPathSeparator(path[at - 1], style)) --at;
  return at == 0 || at == path.size() ? path : path.substr(at);
}

// Whether one of the elements of `path` is `name`, letter for letter.
bool PathHasElement(std::string_view path, std::string_view name,
                    PathStyle style = kNativePathStyle);

// The path written for people: every separator as "/". On POSIX the text is unchanged, since a "\"
// there is part of a name.
std::string SlashedPath(std::string_view path, PathStyle style = kNativePathStyle);

// How letter case is compared: the texts are equal when their folds are.
using CaseFold = std::string (*)(std::string_view);

// Whether `path` is `base` or lies below it, both cleaned and compared through `fold`. False when
// no relative path leads from one to the other (another root or drive) and when that path climbs
// out of `base` (".." or "../…", possible only between relative paths).
// Named with the overloads in platform/path_utf8.h, which are renamed together with it.
// NOLINTNEXTLINE(readability-identifier-naming)
bool within(std::string_view path, std::string_view base, CaseFold fold,
            PathStyle style = kNativePathStyle);

}  // namespace brevanto
