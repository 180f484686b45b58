#include "platform/path_utf8.h"

namespace brevanto::platform {

// Paths here are bytes, and the program's bytes are UTF-8: nothing to convert.
std::filesystem::path PathFromUTF8(std::string_view text) { return {std::string(text)}; }

std::string PathToUTF8(const std::filesystem::path& path) { return path.native(); }

}  // namespace brevanto::platform
