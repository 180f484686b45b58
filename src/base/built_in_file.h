// A file compiled into the executable: the tables of them are generated at build time by
// cmake/embed_files.cmake, and each ends with an entry whose name is null.
#pragma once

#include <cstddef>

namespace brevanto {

struct BuiltInFile {
  const char* name;  // the file's name, without its folder
  const unsigned char* data;
  std::size_t size;
  const char* etag;  // quoted, as the ETag header carries it
};

}  // namespace brevanto
