#include "previews/text_preview.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace brevanto {
namespace {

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
  text.resize(ValidUTF8Prefix(text));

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
