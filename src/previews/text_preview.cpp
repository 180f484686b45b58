#include "previews/text_preview.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/files.h"

namespace brevanto {

Result<std::string> TextPreview(const std::filesystem::path& path) {
  // Never through a link, never waiting on a pipe put in the file's place.
  auto opened = platform::ReadOnlyFile::Open(path);
  if (!opened) return tl::unexpected(opened.error());
  std::string text(kTextPreviewBytes, '\0');
  auto read = opened->Read(text.data(), text.size());
  if (!read) return FailWrapped("read " + path.string(), read.error());
  text.resize(*read);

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
