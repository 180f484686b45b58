#include "files/transfer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace brevanto {
namespace fs = std::filesystem;
using platform::FileInfo;
using platform::FileType;
using platform::Placed;

namespace {

struct Copied {
  fs::path source;
  FileType type;
};

tl::unexpected<Error> existsError(const fs::path& path) {
  return tl::unexpected(FromErrno(EEXIST, "create " + path.string()));
}

// The owner keeps full access so the contents can be written; the rest of the folder's
// permissions carry over, so a private folder stays private.
unsigned dirMode(const FileInfo& info) { return (info.mode & 0777) | 0700; }

Result<void> copyContents(const fs::path& from, const fs::path& to, const FileInfo& info,
                          std::vector<Copied>& copied);

// Copies one entry. Only the top entry of a copy may answer TargetExists; below it, an entry in
// the way means the new folder was changed under the copy, which fails it. Successfully copied
// source entries are added to `copied` children first, the order in which they can be removed.
Result<Placed> copyEntry(const fs::path& from, const fs::path& to, const FileInfo& info, bool top,
                         std::vector<Copied>& copied) {
  Result<Placed> placed = Placed::Done;
  switch (info.type) {
    case FileType::Regular:
      placed = copyFile(from, to);
      break;
    case FileType::Symlink: {
      auto target = platform::ReadLink(from);
      if (!target) return tl::unexpected(target.error());
      placed = platform::MakeSymlink(*target, to);
      break;
    }
    case FileType::Directory:
      placed = platform::MakeDir(to, dirMode(info));
      break;
    case FileType::Other:
      // Pipes, sockets and devices hold no bytes of their own, and opening a pipe would wait
      // for a writer that may never come.
      return Fail("copy " + from.string() + ": not a regular file, folder or link");
  }
  if (!placed) return placed;
  if (*placed == Placed::TargetExists) {
    if (top) return Placed::TargetExists;
    return existsError(to);
  }
  if (info.type == FileType::Directory) {
    if (auto r = copyContents(from, to, info, copied); !r) return tl::unexpected(r.error());
  } else {
    copied.push_back(Copied{from, info.type});
  }
  return Placed::Done;
}

// Copies the entries of the folder `from` into the existing folder `to` in lexical order, then
// gives `to` the time of `from` and notes `from` as copied.
Result<void> copyContents(const fs::path& from, const fs::path& to, const FileInfo& info,
                          std::vector<Copied>& copied) {
  auto names = platform::ListDir(from);
  if (!names) return tl::unexpected(names.error());
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    auto child = platform::LStat(from / name);
    if (!child) return tl::unexpected(child.error());
    auto r = copyEntry(from / name, to / name, *child, false, copied);
    if (!r) return tl::unexpected(r.error());
  }
  // Creating the contents changed the folder's time; put the original back. The copy is whole
  // without it, so a failure is only logged.
  if (auto r = platform::SetTimes(to, info.mtimeNs); !r) Log("copy: {}", r.error().text);
  copied.push_back(Copied{from, FileType::Directory});
  return {};
}

// Copies a whole folder to the new folder `to`. When the copy fails, everything it made at `to`
// is removed again; when something is already at `to`, nothing is made.
Result<Placed> copyTree(const fs::path& from, const fs::path& to, const FileInfo& info,
                        std::vector<Copied>& copied) {
  auto made = platform::MakeDir(to, dirMode(info));
  if (!made || *made == Placed::TargetExists) return made;
  if (auto r = copyContents(from, to, info, copied); !r) {
    std::error_code ec;
    fs::remove_all(to, ec);
    return tl::unexpected(r.error());
  }
  return Placed::Done;
}

// Removes the source entries that were copied, children before their folder. A folder that is
// not empty (something appeared in it during the copy) stays; the first error is returned.
Result<void> removeCopied(const std::vector<Copied>& copied) {
  Result<void> first;
  for (const auto& c : copied) {
    auto r = c.type == FileType::Directory ? platform::RemoveDir(c.source)
                                           : platform::RemoveFile(c.source);
    if (!r && first) first = r;
  }
  return first;
}

bool isFree(const fs::path& path) {
  auto info = platform::LStat(path);
  return !info && info.error().code == Errc::NotFound;
}

}  // namespace

std::pair<std::string, std::string> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

Result<fs::path> uniquePath(const fs::path& path) {
  if (isFree(path)) return path;
  const auto [stem, ext] = splitExt(path.filename().native());
  const fs::path folder = path.parent_path();
  for (int n = 2; n < kMaxNameProbes + 2; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (isFree(candidate)) return candidate;
  }
  return Fail(fmt::format("no free name for {} after {} tries", path.string(), kMaxNameProbes));
}

Result<Placed> copyFile(const fs::path& from, const fs::path& to) {
  return platform::CopyFile(from, to, platform::CopyMode::Exclusive);
}

Result<Placed> moveAny(const fs::path& from, const fs::path& to) {
  auto renamed = platform::RenameNoReplace(from, to);
  if (!renamed || *renamed != Placed::CrossVolume) return renamed;

  auto info = platform::LStat(from);
  if (!info) return tl::unexpected(info.error());
  std::vector<Copied> copied;
  auto placed = info->type == FileType::Directory ? copyTree(from, to, *info, copied)
                                                  : copyEntry(from, to, *info, true, copied);
  if (!placed) return placed;
  if (*placed == Placed::TargetExists) return placed;
  if (auto removed = removeCopied(copied); !removed) return tl::unexpected(removed.error());
  return Placed::Done;
}

}  // namespace brevanto
