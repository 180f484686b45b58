#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/mapped_file.h"

namespace brevanto::platform {

Result<MappedFile> MappedFile::Map(const ReadOnlyFile& file) {
  struct stat st {};
  if (::fstat(file.file_.Native(), &st) != 0) return tl::unexpected(FromErrno(errno, "stat"));
  if (st.st_size <= 0) return MappedFile(nullptr, 0);
  const auto size = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.file_.Native(), 0);
  if (addr == MAP_FAILED) return tl::unexpected(FromErrno(errno, "map"));
  return MappedFile(addr, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (addr_) ::munmap(addr_, size_);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
}

}  // namespace brevanto::platform
