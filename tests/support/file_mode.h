// The permission bits of files a test made or the code under test made. Windows has no POSIX
// modes (std::filesystem makes some up from the read-only attribute), and who may open a file
// there is an access list, which the Windows tests of platform/ check; so the checks here hold
// where the system has modes and are left out on Windows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace brevanto::testkit {

// Whether the file system keeps POSIX permission bits.
#ifdef _WIN32
inline constexpr bool kHasFileModes = false;
#else
inline constexpr bool kHasFileModes = true;
#endif

// Fails the test (at the caller's line) when `path` lacks or has other permission bits than
// `want` (such as 0600), where the system has them.
// The caller's place comes from the builtins behind std::source_location: clang 14, which
// clang-tidy runs on, has no std::source_location over libstdc++.
inline void ExpectMode(const std::filesystem::path& path, unsigned want,
                       const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if constexpr (kHasFileModes) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    const unsigned got = static_cast<unsigned>(status.permissions() & std::filesystem::perms::all);
    if (ec || got != want) {
      ADD_FAILURE_AT(file, line) << path << " has mode " << std::oct << got << ", expected " << want
                                 << std::dec << (ec ? " (" + ec.message() + ")" : "");
    }
  }
}

}  // namespace brevanto::testkit
