// The beginning of a text file, safe to show on a card: a bounded number of bytes, never binary
// data, never a broken character, at most a screenful of lines.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace brevanto {

inline constexpr size_t kTextPreviewBytes = 6000;
inline constexpr size_t kTextPreviewLines = 80;

// The first 6000 bytes of the file, cut to the longest prefix that is valid UTF-8 (so a character
// split by the limit, and everything from the first invalid byte on, are dropped) and then to the
// first 80 lines. Carriage returns and a trailing line feed are kept as they are. A file holding a
// NUL byte in that range is binary: Errc::NoPreview "no preview". Open and read failures are
// returned with their own text. Safe to call from any thread.
Result<std::string> TextPreview(const std::filesystem::path& path);

// The body of the text route: {"text": excerpt}. The route answers 404 {"error":"no text preview"}
// for an extension that is not text-like and for any error of this function.
Result<nlohmann::json> TextPreviewJSON(const std::filesystem::path& path);

}  // namespace brevanto
