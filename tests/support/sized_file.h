// Files of a given size and modification time, made in one open: many tests build trees of
// thousands of such files, and the standard library's resize is slow on Windows (mingw's runtime
// extends a file by writing zeros), which Wine makes slower still.
#pragma once

#include <cstdint>
#include <filesystem>

namespace brevanto::testkit {

// Creates the file at `path` (or empties it) with `size` bytes that read as zeros, without
// writing them: sparse where the file system allows, so a large size costs no disk. Sets its
// modification time to `mtimeNs` nanoseconds after 1970 when non-zero. The parent folder must
// exist. Throws std::runtime_error when the file cannot be made.
void MakeSizedFile(const std::filesystem::path& path, uint64_t size, int64_t mtimeNs);

}  // namespace brevanto::testkit
