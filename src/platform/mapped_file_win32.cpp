#include <windows.h>

#include <utility>

#include "platform/mapped_file.h"
#include "platform/win32_io.h"

namespace brevanto::platform {

Result<MappedFile> MappedFile::Map(const ReadOnlyFile& file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.file_.Native(), &size)) return LastError("stat");
  // An empty file cannot be mapped at all.
  if (size.QuadPart <= 0) return MappedFile(nullptr, 0);
  HANDLE mapping = ::CreateFileMappingW(file.file_.Native(), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return LastError("map");
  void* addr = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  const DWORD err = ::GetLastError();
  // The view keeps the mapping alive by itself.
  ::CloseHandle(mapping);
  if (addr == nullptr) return WinError(err, "map");
  return MappedFile(addr, static_cast<size_t>(size.QuadPart));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (addr_) ::UnmapViewOfFile(addr_);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_) ::UnmapViewOfFile(addr_);
}

}  // namespace brevanto::platform
