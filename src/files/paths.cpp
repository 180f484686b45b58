#include "files/paths.h"

#include <array>
#include <vector>

#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/text.h"

namespace brevanto {
namespace fs = std::filesystem;
using platform::PathFromUTF8;
using platform::PathToUTF8;

namespace {

constexpr size_t kMaxSegmentBytes = 120;

tl::unexpected<Error> badDestination() {
  return Fail(Errc::BadDestination, std::string(kBadDestinationText));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool segmentAllowed(std::string_view seg) {
  // Empty, ".", ".." and hidden names all begin (or are) nothing or a dot.
  if (seg.empty() || seg.front() == '.') return false;
  // Names ending in a dot or a space cannot be made on every file system the folder may sync to.
  if (seg.back() == '.' || seg.back() == ' ') return false;
  if (seg.size() > kMaxSegmentBytes) return false;
  for (const char ch : seg) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    switch (c) {
      case '~':
      case '<':
      case '>':
      case '|':
      case '?':
      case '*':
      case '"':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The deepest part of `path` that exists (examined without following links), going up no further
// than `home`.
fs::path deepestExisting(fs::path path, const fs::path& home) {
  while (within(path, home) && !samePath(path, home)) {
    if (platform::LStat(path)) return path;
    path = path.parent_path();
  }
  return home;
}

}  // namespace

bool AllowedFolder(const fs::path& real, const fs::path& home, const fs::path& bin) {
  auto realHome = platform::RealPath(home);
  // Below the home folder only the part inside it counts: the home folder itself may lie in a
  // hidden folder.
  const fs::path reached =
      realHome && within(real, *realHome) ? real.lexically_relative(*realHome) : real;
  for (const auto& seg : reached) {
    if (PathToUTF8(seg).starts_with('.') && seg != ".") return false;
  }
  for (const auto& p : {home / "Library", home / "AppData", home / "Applications", bin}) {
    auto realProtected = platform::RealPath(p);
    if (realProtected && within(real, *realProtected)) return false;
  }
  return true;
}

Result<fs::path> ResolveDest(std::string_view destination, const fs::path& home,
                             const fs::path& bin) {
  // People and the AI may write either slash; the text is checked with "/" alone.
  std::string text(destination);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string_view dest = trimSpace(text);
  if (dest.substr(0, 2) == "~/") dest.remove_prefix(2);
  if (dest.empty() || dest.front() == '/' || dest.find(':') != std::string_view::npos) {
    return badDestination();
  }
  const auto segments = split(dest, '/');
  for (const auto seg : segments) {
    if (!segmentAllowed(seg)) return badDestination();
  }
  const std::string first = platform::FoldCase(segments.front());
  if (first == "library" || first == "appdata" || first == "applications" ||
      first == "brevanto bin") {
    return badDestination();
  }

  const fs::path abs = PathFromUTF8(cleanPath(JoinPath(PathToUTF8(home), dest)));
  if (!within(abs, home)) return badDestination();

  // A link, or another way of writing a path, can lead into a protected folder under a harmless
  // name; comparing file identities catches every such way.
  const std::array<fs::path, 4> protectedDirs = {home / "Library", home / "AppData",
                                                 home / "Applications", bin};
  for (fs::path cur = abs; within(cur, home) && !samePath(cur, home); cur = cur.parent_path()) {
    if (!platform::Stat(cur)) continue;
    for (const auto& p : protectedDirs) {
      if (platform::SameFile(cur, p)) return badDestination();
    }
  }

  // A folder link inside the home folder may lead to another disk (a Documents folder kept
  // there is common), but never into a hidden folder, where programs keep their settings and
  // data, nor into a protected one; and what already exists of the destination must be a folder.
  const fs::path existing = deepestExisting(abs, home);
  if (!samePath(existing, home)) {
    auto real = platform::RealPath(existing);
    if (!real || !AllowedFolder(*real, home, bin)) return badDestination();
    auto info = platform::Stat(*real);
    if (!info || info->type != platform::FileType::Directory) return badDestination();
  }
  return abs;
}

}  // namespace brevanto
