// The bytes of an opened file, read where the system maps them instead of copied into memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace brevanto::platform {

// A read-only view of a whole regular file, as large as the file was when it was mapped. The
// view stays valid while this object lives, even after the file is closed. Move-only.
class MappedFile {
 public:
  static Result<MappedFile> Map(const ReadOnlyFile& file);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view Bytes() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace brevanto::platform
