// Entries that only some file systems hold, for tests that check the code passes them over
// unharmed: named pipes (Windows keeps its pipes outside the file system) and names that are not
// UTF-8 (Linux names are bytes; Windows names are UTF-16 text).
#pragma once

#include <filesystem>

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

}  // namespace brevanto::testkit
