// Reading folders without opening any file: entry names and types from the folder enumeration,
// sizes and times from the entry's metadata. Nothing here follows a link unless asked to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace brevanto::platform {

struct DirEntry {
  std::string name;                 // UTF-8 on Windows; the bytes the system gave on Linux
  FileType type = FileType::Other;  // Other is a device, pipe, socket…
  // The system marks it hidden or a part of itself (the Windows attributes; never on Linux, where
  // a hidden entry is one whose name begins with ".").
  bool hidden = false;
};

// An open folder, owning its descriptor. Move-only.
class Folder {
 public:
  // Opens path for reading. A link in place of the folder is followed only when followLink is
  // set; otherwise opening it fails.
  Folder(const std::filesystem::path& path, bool followLink);
  // Text becomes a path only through PathFromUTF8 (path_utf8.h).
  Folder(const std::string& path, bool followLink) = delete;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool Ok() const { return dir_ != nullptr; }

  // Appends every entry except "." and ".." in the order the system lists them. Returns false
  // when the folder cannot be read; `out` then holds nothing from it.
  bool ReadEntries(std::vector<DirEntry>& out);

  // Metadata of one entry of this folder, without following a link; NotFound when it is missing.
  // Where the listing already carries it (Windows), it is the entry as the last ReadEntries saw it,
  // with device and inode left zero.
  Result<FileInfo> Stat(const std::string& name) const;

  // Opens the entry `name` of this folder as a folder, relative to this folder's own handle and
  // never following a link in its place, so a walk that goes down this way stays inside the
  // folder it started from even while someone swaps a link into its path. Not Ok() when the
  // entry is not a folder or cannot be opened.
  Folder Child(const std::string& name) const;

  void Close();

 private:
  Folder() = default;
  void* dir_ = nullptr;  // the system's folder stream
  bool read_ = false;    // the stream was read before and must be rewound
};

}  // namespace brevanto::platform
