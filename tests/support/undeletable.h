// Makes a file or a folder impossible to remove or rename for as long as the object lives. On
// Linux: immutable for root (who ignores permissions), which covers a folder's entries too; a
// read-only folder for a plain user (a file stays removable then: ok() is false). On Windows: the
// entry held open without sharing its deletion, which keeps the entry itself (not a folder's
// entries) in place.
#pragma once

#include <filesystem>

namespace brevanto::testkit {

class Undeletable {
 public:
  explicit Undeletable(std::filesystem::path path);
  ~Undeletable();
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
#endif
};

}  // namespace brevanto::testkit
