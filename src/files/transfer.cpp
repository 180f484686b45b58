#include "files/transfer.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "platform/path_utf8.h"

namespace brevanto {
namespace fs = std::filesystem;
using platform::FileInfo;
using platform::FileType;
using platform::PathFromUTF8;
using platform::PathToUTF8;
using platform::Placed;

namespace {

struct Copied {
  fs::path source;
  FileType type;
};

tl::unexpected<Error> existsError(const fs::path& path) {
  return Fail("create " + PathToUTF8(path) + ": " +
              std::make_error_code(std::errc::file_exists).message());
}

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
      placed = platform::MakeDir(to, info);
      break;
    case FileType::Other:
      // Pipes, sockets and devices hold no bytes of their own, and opening a pipe would wait
      // for a writer that may never come.
      return Fail("copy " + PathToUTF8(from) + ": not a regular file, folder or link");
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
  for (const auto& text : *names) {
    const fs::path name = PathFromUTF8(text);
    auto child = platform::LStat(from / name);
    if (!child) return tl::unexpected(child.error());
    auto r = copyEntry(from / name, to / name, *child, false, copied);
    if (!r) return tl::unexpected(r.error());
  }
  // The names in the folder must reach the disk before the copy is called done.
  if (auto r = platform::SyncDir(to); !r) return r;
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
  auto made = platform::MakeDir(to, info);
  if (!made || *made == Placed::TargetExists) return made;
  if (auto r = copyContents(from, to, info, copied); !r) {
    std::error_code ec;
    fs::remove_all(to, ec);
    return tl::unexpected(r.error());
  }
  return Placed::Done;
}

// Removes the source entries that were copied, children before their folder, reading them below
// `at` (where the source folder was renamed to). A folder that is not empty (something appeared in
// it during the copy) stays; the first error is returned.
Result<void> removeCopied(const std::vector<Copied>& copied, const fs::path& source,
                          const fs::path& at) {
  Result<void> first;
  for (const auto& c : copied) {
    const fs::path p = c.source == source ? at : at / c.source.lexically_relative(source);
    auto r = c.type == FileType::Directory ? platform::RemoveDir(p) : platform::RemoveFile(p);
    if (!r && first) first = r;
  }
  return first;
}

void removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) Log("move: remove {}: {}", PathToUTF8(path), ec.message());
}

// Removes from `gone` everything that also stands, with the same type, at the same place below
// `copy`; what has no counterpart stays.
void removeMirrored(const fs::path& gone, const fs::path& copy) {
  auto names = platform::ListDir(gone);
  if (!names) return;
  for (const auto& text : *names) {
    const fs::path name = PathFromUTF8(text);
    auto here = platform::LStat(gone / name);
    auto there = platform::LStat(copy / name);
    if (!here || !there || here->type != there->type) continue;
    if (here->type == FileType::Directory) {
      removeMirrored(gone / name, copy / name);
      (void)platform::RemoveDir(gone / name);
    } else {
      (void)platform::RemoveFile(gone / name);
    }
  }
}

constexpr std::string_view kRename = "rename";
constexpr std::string_view kCopy = "copy";

// One move as its record holds it: fields separated by NUL, which no path holds. Source, part,
// target and gone, then how the move is made ("rename", with part and gone empty, or "copy"), its
// action, and the identity of what lands at the target: for a rename the source's own, written
// with the record; for a copy the copy's, added once it is complete, just before it lands.
// Records of older versions hold the four paths of a copy and then its identity.
struct MoveRecord {
  fs::path source, part, target, gone;
  MoveWay way = MoveWay::Copy;
  std::optional<MoveAction> action;                   // none in records of older versions
  std::optional<std::pair<uint64_t, uint64_t>> copy;  // device and inode
};

std::string identityField(uint64_t device, uint64_t inode) {
  return fmt::format("{}:{}", device, inode) + '\0';
}

std::string recordText(const MoveRecord& r) {
  std::string out;
  for (const fs::path* p : {&r.source, &r.part, &r.target, &r.gone}) {
    out += PathToUTF8(*p);
    out += '\0';
  }
  out += r.way == MoveWay::Rename ? kRename : kCopy;
  out += '\0';
  if (r.action) out += ToString(*r.action);
  out += '\0';
  if (r.copy) out += identityField(r.copy->first, r.copy->second);
  return out;
}

std::optional<std::pair<uint64_t, uint64_t>> parseIdentity(const std::string& field) {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (std::sscanf(field.c_str(), "%llu:%llu", &dev, &ino) != 2) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{dev, ino};
}

std::optional<MoveRecord> parseRecord(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(text.substr(start, nul - start));
  }
  // A field without its closing NUL is a write cut short by the crash, and is not counted.
  if (fields.size() < 4) return std::nullopt;
  MoveRecord r;
  r.source = PathFromUTF8(fields[0]);
  r.part = PathFromUTF8(fields[1]);
  r.target = PathFromUTF8(fields[2]);
  r.gone = PathFromUTF8(fields[3]);
  size_t identity = 4;
  if (fields.size() >= 6 && (fields[4] == kRename || fields[4] == kCopy)) {
    r.way = fields[4] == kRename ? MoveWay::Rename : MoveWay::Copy;
    r.action = ParseMoveAction(fields[5]);
    identity = 6;
  }
  if (fields.size() > identity) r.copy = parseIdentity(fields[identity]);
  const auto hidden = [](const fs::path& p, std::string_view prefix) {
    return p.is_absolute() && PathToUTF8(p.filename()).starts_with(prefix);
  };
  // The sweep removes what a record names, so a record naming anything but this program's own
  // hidden names is not acted on.
  if (!r.source.is_absolute() || !r.target.is_absolute()) return std::nullopt;
  if (r.way == MoveWay::Rename
          ? !r.part.empty() || !r.gone.empty()
          : !hidden(r.part, kCopyPartPrefix) || !hidden(r.gone, kCopyGonePrefix)) {
    return std::nullopt;
  }
  return r;
}

bool isCopy(const fs::path& path, const std::pair<uint64_t, uint64_t>& id) {
  auto info = platform::LStat(path);
  return info && info->device == id.first && info->inode == id.second;
}

// Whether `source` is still the entry that was copied to `copy`: same type, same modification
// time (a copy keeps it) and, for a file, the same size.
bool sameEntry(const fs::path& source, const fs::path& copy) {
  auto a = platform::LStat(source);
  auto b = platform::LStat(copy);
  return a && b && a->type == b->type && a->mtimeNs == b->mtimeNs &&
         (a->type == FileType::Directory || a->size == b->size);
}

// Whether the recorded move is complete once its leftovers are cleared.
bool sweepOne(const MoveRecord& r) {
  if (r.way == MoveWay::Rename) {
    // A rename happens in one step: the entry is at its target, or the move never happened.
    if (!r.copy || !isCopy(r.target, *r.copy)) return false;
    // A file moved by a link and an unlink (where rename cannot refuse to replace) may still
    // have its old name as a second link to it.
    if (isCopy(r.source, *r.copy)) (void)platform::RemoveFile(r.source);
    return true;
  }
  if (platform::LStat(r.part)) {
    // The copy never landed; the source was not touched.
    removeTree(r.part);
    return false;
  }
  if (!r.copy || !isCopy(r.target, *r.copy)) return false;
  if (platform::LStat(r.source)) {
    // Landed, but the source is whole: the move was never reported done, so the copy goes.
    if (sameEntry(r.source, r.target)) removeTree(r.target);
    return false;
  }
  if (platform::LStat(r.gone)) {
    // Landed, and the source was being removed: the copy is the entry now.
    removeMirrored(r.gone, r.target);
    if (!platform::RemoveDir(r.gone)) (void)platform::RenameNoReplace(r.gone, r.source);
  }
  // Landed and the source gone: the move is done, whether or not its caller heard of it.
  return true;
}

bool isFree(const fs::path& path) {
  auto info = platform::LStat(path);
  return !info && info.error().code == Errc::NotFound;
}

}  // namespace

std::pair<std::string, std::string> SplitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

Result<std::string> FirstFreeName(const std::string& name,
                                  const std::function<bool(const std::string&)>& available,
                                  const fs::path& shown) {
  if (available(name)) return name;
  const auto [stem, ext] = SplitExt(name);
  for (int n = 2; n < kMaxNameProbes + 2; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (available(candidate)) return candidate;
  }
  return Fail(fmt::format("no free name for {} after {} tries", PathToUTF8(shown), kMaxNameProbes));
}

Result<fs::path> uniquePath(const fs::path& path) {
  const fs::path folder = path.parent_path();
  auto name = FirstFreeName(
      PathToUTF8(path.filename()),
      [&](const std::string& n) { return isFree(folder / PathFromUTF8(n)); }, path);
  if (!name) return tl::unexpected(name.error());
  return folder / PathFromUTF8(*name);
}

Result<std::string> UniqueName(const platform::DirHandle& dir, const std::string& name) {
  return FirstFreeName(
      name,
      [&](const std::string& n) {
        auto info = dir.StatAt(n);
        return !info && info.error().code == Errc::NotFound;
      },
      dir.Path() / PathFromUTF8(name));
}

Result<Placed> copyFile(const fs::path& from, const fs::path& to) {
  return platform::CopyNew(from, to, platform::CopyMode::Exclusive);
}

Result<Landed> moveAny(const fs::path& from, const Destination& to, const fs::path& records,
                       MoveAction action, const std::function<void()>& done,
                       const std::function<void()>& recorded) {
  auto info = platform::LStat(from);
  if (!info) return tl::unexpected(info.error());
  const auto newRecord = [&](const MoveRecord& r) {
    return platform::HeldRecord::Create(records / (std::string(kMoveRecordPrefix) + RandomToken(9)),
                                        recordText(r));
  };
  {
    // A rename keeps the entry's identity, so the record can say from the start what the target
    // holds once it has happened.
    MoveRecord r;
    r.source = from;
    r.target = to.path;
    r.way = MoveWay::Rename;
    r.action = action;
    r.copy = {info->device, info->inode};
    auto record = newRecord(r);
    if (!record) return tl::unexpected(record.error());
    if (recorded) recorded();
    auto renamed = to.dir.RenameInto(from, to.name);
    if (!renamed || *renamed != Placed::CrossVolume) {
      if (renamed && *renamed == Placed::Done && done) done();
      record->Remove();
      if (!renamed) return tl::unexpected(renamed.error());
      return Landed{*renamed, *info, MoveWay::Rename};
    }
    record->Remove();
  }

  const std::string token = RandomToken(9);
  const std::string partName = std::string(kCopyPartPrefix) + token;
  // The copy is made through the held folder; the record names the place as it was checked.
  const fs::path part = to.dir.Alias() / partName;
  const fs::path landedAt = to.dir.Alias() / PathFromUTF8(to.name);
  MoveRecord r;
  r.source = from;
  r.part = to.path.parent_path() / partName;
  r.target = to.path;
  r.gone = from.parent_path() / (std::string(kCopyGonePrefix) + token);
  r.action = action;
  auto record = newRecord(r);
  if (!record) return tl::unexpected(record.error());
  const auto abandon = [&](const Error& e) {
    removeTree(part);
    record->Remove();
    return tl::unexpected(e);
  };

  std::vector<Copied> copied;
  auto placed = info->type == FileType::Directory ? copyTree(from, part, *info, copied)
                                                  : copyEntry(from, part, *info, true, copied);
  if (!placed) return abandon(placed.error());
  if (*placed == Placed::TargetExists) return abandon(existsError(r.part).value());
  auto made = platform::LStat(part);
  if (!made) return abandon(made.error());
  if (auto noted = record->Append(identityField(made->device, made->inode)); !noted) {
    return abandon(noted.error());
  }
  auto landed = to.dir.RenameInto(part, to.name);
  if (!landed) return abandon(landed.error());
  if (*landed != Placed::Done) {
    removeTree(part);
    record->Remove();
    return Landed{*landed, *made, MoveWay::Copy};
  }
  // Until the folder's new name is on the disk, a power cut could lose it after the source is
  // gone.
  if (auto synced = to.dir.Sync(); !synced) {
    removeTree(landedAt);
    record->Remove();
    return tl::unexpected(synced.error());
  }

  if (info->type != FileType::Directory) {
    if (auto removed = platform::RemoveFile(from); !removed) {
      // Nothing of the source is gone, so the copy goes again: the entry stays in one place.
      removeTree(landedAt);
      record->Remove();
      return tl::unexpected(removed.error());
    }
    if (done) done();
    record->Remove();
    return Landed{Placed::Done, *made, MoveWay::Copy};
  }
  // The folder leaves its name in one step, so a crash while it is being removed leaves either
  // the whole source at its name or a part of it under the hidden one.
  if (auto away = platform::RenameNoReplace(from, r.gone); !away || *away != Placed::Done) {
    removeTree(landedAt);
    record->Remove();
    if (!away) return tl::unexpected(away.error());
    return Fail("move " + PathToUTF8(from) + ": its folder changed during the copy");
  }
  if (auto removed = removeCopied(copied, from, r.gone); !removed) {
    // The copy is whole and part of the source is gone: the copy is the entry now, and what could
    // not be removed goes back under the source's name.
    Log("move: {} left partly in place: {}", PathToUTF8(from), removed.error().text);
    if (auto back = platform::RenameNoReplace(r.gone, from); !back || *back != Placed::Done) {
      Log("move: {} stays at {}", PathToUTF8(from), PathToUTF8(r.gone));
    }
  }
  if (done) done();
  record->Remove();
  return Landed{Placed::Done, *made, MoveWay::Copy};
}

std::vector<FinishedMove> SweepMoves(const fs::path& records) {
  std::vector<FinishedMove> finished;
  auto names = platform::ListDir(records);
  if (!names) return finished;
  for (const auto& name : *names) {
    if (!name.starts_with(kMoveRecordPrefix)) continue;
    auto taken = platform::HeldRecord::TakeAbandoned(records / PathFromUTF8(name));
    if (!taken) {
      Log("move: sweep {}: {}", name, taken.error().text);
      continue;
    }
    if (!*taken) continue;  // a move of a live process
    auto text = (*taken)->Read();
    if (text) {
      if (auto r = parseRecord(*text); r && sweepOne(*r)) {
        finished.push_back(FinishedMove{r->source, r->target, r->action});
      }
    }
    (*taken)->Remove();
  }
  return finished;
}

}  // namespace brevanto
