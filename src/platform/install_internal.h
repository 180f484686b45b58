// What installing asks of each system's own file, for the parts every system shares
// (install.cpp).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace brevanto::platform::install_internal {

// The folder the program is installed to, looked up anew on every call.
Result<std::filesystem::path> InstallFolder();

// The running program's full path, as the system names it.
Result<std::filesystem::path> ProgramPath();

// Whether two files hold the same bytes and permission bits.
bool SameContent(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brevanto::platform::install_internal
