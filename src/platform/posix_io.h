// Small POSIX helpers shared by the platform's own files.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace brevanto::platform {

// Writes all of data to fd, retrying after interruptions and short writes.
Result<void> writeAll(int fd, std::string_view data, const std::filesystem::path& path);

}  // namespace brevanto::platform
