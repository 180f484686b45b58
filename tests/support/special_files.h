// Entries that only some file systems hold, for tests that check the code passes them over
// unharmed: named pipes (Windows keeps its pipes outside the file system), names that are not
// UTF-8 (Linux names are bytes; Windows names are UTF-16 text) and symbolic links (which Windows
// makes only in developer mode, and Wine not at all).
#pragma once

#include <filesystem>
#include <stdexcept>

#include "platform/files.h"
#include "platform/path_utf8.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brevanto::testkit {

#ifdef _WIN32
inline constexpr bool kNamesAreBytes = false;
#else
inline constexpr bool kNamesAreBytes = true;
#endif

// Makes a named pipe at `path`; false where the file system has none, or when it failed.
inline bool MakePipe(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// Makes a symbolic link at `at` to `target`. On Linux every failure throws; on Windows the answer
// is false when no link exists afterwards, since Wine reports success and makes nothing.
inline bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& at) {
  const auto made = platform::MakeSymlink(platform::PathToUTF8(target), at);
#ifdef _WIN32
  if (!made) return false;
  const auto info = platform::LStat(at);
  return info && info->type == platform::FileType::Symlink;
#else
  if (!made) throw std::runtime_error(made.error().text);
  return true;
#endif
}

}  // namespace brevanto::testkit
