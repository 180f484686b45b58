// What a folder being read is on every system: moved as its handle, closed by its own system's
// Close.
#include "platform/folder.h"

namespace brevanto::platform {

Folder::Folder(Folder&& other) noexcept : dir_(other.dir_), read_(other.read_) {
  other.dir_ = nullptr;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    dir_ = other.dir_;
    read_ = other.read_;
    other.dir_ = nullptr;
  }
  return *this;
}

Folder::~Folder() { Close(); }

}  // namespace brevanto::platform
