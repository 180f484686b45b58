#include "previews/text_preview.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

namespace brevanto {
namespace {

// Length of the longest prefix of s that is valid UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, and no sequence cut short at the end.
size_t validUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + n > s.size()) return i;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      const uint8_t kLo = k == 1 ? lo : 0x80;
      const uint8_t kHi = k == 1 ? hi : 0xBF;
      if (b < kLo || b > kHi) return i;
    }
    i += n;
  }
  return i;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::string> TextPreview(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return tl::unexpected(FromErrno(errno, "open " + path.string()));

  std::string text(kTextPreviewBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t n = std::fread(text.data() + got, 1, text.size() - got, f.get());
    got += n;
    if (n == 0) {
      if (std::ferror(f.get())) return tl::unexpected(FromErrno(errno, "read " + path.string()));
      break;
    }
  }
  text.resize(got);

  if (text.find('\0') != std::string::npos) return Fail(Errc::NoPreview, "no preview");
  text.resize(validUTF8Prefix(text));

  size_t pos = 0;
  for (size_t line = 0; line < kTextPreviewLines; ++line) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return text;
    ++pos;
  }
  // Eighty line feeds seen: keep the eighty lines before the last of them, without it.
  text.resize(pos - 1);
  return text;
}

Result<nlohmann::json> TextPreviewJSON(const std::filesystem::path& path) {
  auto text = TextPreview(path);
  if (!text) return tl::unexpected(text.error());
  nlohmann::json body;
  body["text"] = std::move(*text);
  return body;
}

}  // namespace brevanto
