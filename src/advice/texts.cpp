#include "advice/texts.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/path_text.h"
#include "platform/path_utf8.h"
#include "platform/text.h"

namespace brevanto {
namespace {

// A cleaned path as people read it: every separator a "/".
std::string slashedClean(const std::string& path, PathStyle style) {
  return SlashedPath(cleanPath(path, style), style);
}

// Empty pieces are dropped, so "/home/x" gives "home" and "x", and "/" gives nothing.
std::vector<std::string> elements(const std::string& cleaned) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= cleaned.size()) {
    const size_t j = cleaned.find('/', i);
    const size_t end = j == std::string::npos ? cleaned.size() : j;
    if (end > i) out.push_back(cleaned.substr(i, end - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// printf rounds halves to even on glibc, which is the rounding the texts want.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

// Each unit starts where the truncated division reaches 2 (14 / 7, 60 / 30, 730 / 365), so no
// singular form is needed. 59 days give "8 weeks".
std::string span(int64_t days) {
  if (days < 2) return "a day";
  if (days < 14) return std::to_string(days) + " days";
  if (days < 60) return std::to_string(days / 7) + " weeks";
  if (days < 730) return std::to_string(days / 30) + " months";
  return std::to_string(days / 365) + " years";
}

// The unit is chosen before rounding: 1048575 bytes read "1024 KB". 2560 bytes are exactly 2.5 and
// read "2 KB".
std::string humanBytes(int64_t n) {
  if (n >= 1073741824) return fixed(static_cast<double>(n) / 1073741824.0, 1) + " GB";
  if (n >= 1048576) return fixed(static_cast<double>(n) / 1048576.0, 0) + " MB";
  if (n >= 1024) return fixed(static_cast<double>(n) / 1024.0, 0) + " KB";
  return std::to_string(n) + " B";
}

std::string relHome(const std::string& path, const std::string& home, PathStyle style) {
  const std::string p = slashedClean(path, style);
  const std::string h = slashedClean(home, style);
  const bool pAbs = IsAbsolutePath(p, style);
  const bool hAbs = IsAbsolutePath(h, style);
  if (pAbs != hAbs) return SlashedPath(path, style);
  const auto pe = elements(p);
  const auto he = elements(h);
  // Another drive or share: no relative path leads there.
  if (style == PathStyle::Windows && pAbs &&
      (pe.empty() || he.empty() || !platform::EqualFold(pe[0], he[0]))) {
    return SlashedPath(path, style);
  }
  size_t common = 0;
  while (common < pe.size() && common < he.size() && platform::EqualFold(pe[common], he[common]))
    ++common;
  // A ".." left in the base cannot be climbed out of by text alone.
  for (size_t i = common; i < he.size(); ++i) {
    if (he[i] == "..") return SlashedPath(path, style);
  }
  std::string out;
  for (size_t i = common; i < he.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < pe.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pe[i];
  }
  return out.empty() ? "." : out;
}

std::string DisplayFolder(const std::string& path, const std::string& home, PathStyle style) {
  std::string folder = slashedClean(path, style);
  const size_t slash = folder.rfind('/');
  // The root keeps its slash: "/", and "C:/" on Windows.
  const bool root = slash == 0 || (style == PathStyle::Windows && slash == 2 && folder[1] == ':');
  folder = slash == std::string::npos ? "." : folder.substr(0, root ? slash + 1 : slash);
  if (!within(folder, home, platform::FoldCase, style)) return folder;
  const std::string rel = relHome(folder, home, style);
  return rel == "." ? "~" : "~/" + rel;
}

}  // namespace brevanto
