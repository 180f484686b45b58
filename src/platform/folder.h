// Reading folders without opening any file: entry names and types from the folder enumeration,
// sizes and times from the entry's metadata. Nothing here follows a link unless asked to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::platform {

enum class EntryType : uint8_t { File, Dir, Link, Other };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::Other;  // File is a regular file; Other is a device, pipe, socket…
};

struct EntryStat {
  EntryType type = EntryType::Other;
  int64_t size = 0;    // bytes, as the folder enumeration reports them
  int64_t mtime = 0;   // last modification, whole Unix seconds
  bool cloud = false;  // a placeholder whose data is not on this machine (never on Linux)
};

// An open folder, owning its descriptor. Move-only.
class Folder {
 public:
  // Opens path for reading. A link in place of the folder is followed only when followLink is
  // set; otherwise opening it fails.
  Folder(const std::string& path, bool followLink);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool Ok() const { return dir_ != nullptr; }

  // Appends every entry except "." and ".." in the order the system lists them. Returns false
  // when the folder cannot be read; `out` then holds nothing from it.
  bool ReadEntries(std::vector<DirEntry>& out);

  // Metadata of one entry of this folder, without following a link.
  std::optional<EntryStat> Stat(const std::string& name) const;

  // Metadata of the folder itself.
  std::optional<EntryStat> Self() const;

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

// Metadata of a path, without following a link in its last element.
std::optional<EntryStat> StatPath(const std::string& path);

}  // namespace brevanto::platform
