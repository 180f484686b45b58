// "GET /api/contents/{id}": a look inside a folder or project card before it is binned.
//
// Answer: {"entries": [...], "partial": bool, "total": n}. Each entry is
//   {"name": text, "bytes": integer, "mtime": integer, "dir": bool, "newest": bool}
// with the name relative to the item, "/" between its parts, and never a path of the computer.
// The entries are, in this order:
//   - the largest of the item's own entries (at most 40), largest first, ties by name; a folder
//     among them counts everything inside it, and its mtime is that of the newest file inside it
//     (its own when it holds none);
//   - then the most recently changed files anywhere inside (at most 10) that are not listed
//     already, newest first, ties by name; these carry "newest": true.
// So at most 50 entries. "total" counts the files and folders inside at every depth, as far as
// the walk went; "partial" is true when it stopped at its limit of entries or depth, so sizes
// and the total are lower bounds then.
//
// The walk opens every folder relative to the one above it and never follows a link, so it
// stays inside the item even when a link in it points elsewhere or is swapped in meanwhile;
// links, devices and the like are left out of the listing. Errors: 400 "bad id", 404 "not
// found", 409 for an item that is a file, 410 when the folder is gone from the disk.
#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/folder.h"
#include "platform/path_utf8.h"
#include "web/json_io.h"
#include "web/phone_internal.h"

namespace brevanto::web {
namespace {

using nlohmann::ordered_json;

constexpr size_t kLargestListed = 40;
constexpr size_t kNewestListed = 10;
// As many entries as a project measurement reads; a look inside must answer at once.
constexpr size_t kMostWalked = 20000;
constexpr int kDeepest = 64;

struct Found {
  std::string name;  // relative to the item, "/" between parts
  int64_t bytes = 0;
  int64_t mtime = 0;
  bool dir = false;
  int64_t own = 0;  // a folder's own mtime, shown when it holds no file
};

struct Walk {
  std::vector<Found> top;    // the item's own entries, folders with their totals
  std::vector<Found> files;  // every file inside, at any depth
  int64_t total = 0;
  bool partial = false;
};

// Adds what lies in `folder` (named `prefix` inside the item) to the walk, and to `into`, the
// top-level entry it belongs to, when there is one.
void walkFolder(platform::Folder& folder, const std::string& prefix, int depth, Walk& walk,
                Found* into) {
  std::vector<platform::DirEntry> entries;
  if (!folder.ReadEntries(entries)) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::DirEntry& e : entries) {
    if (walk.total >= static_cast<int64_t>(kMostWalked)) {
      walk.partial = true;
      return;
    }
    const auto st = folder.Stat(e.name);
    if (!st ||
        (st->type != platform::FileType::Regular && st->type != platform::FileType::Directory)) {
      continue;
    }
    ++walk.total;
    const std::string name = prefix + ReplaceInvalidUTF8(e.name);
    const auto size = static_cast<int64_t>(st->size);
    const int64_t mtime = st->MtimeSeconds();
    Found* top = into;
    if (into == nullptr) {
      const bool isDir = st->type == platform::FileType::Directory;
      walk.top.push_back(Found{name, isDir ? 0 : size, isDir ? 0 : mtime, isDir, mtime});
      top = &walk.top.back();
    }
    if (st->type == platform::FileType::Regular) {
      walk.files.push_back(Found{name, size, mtime, false});
      if (into != nullptr) {
        into->bytes += size;
        into->mtime = std::max(into->mtime, mtime);
      }
      continue;
    }
    if (depth + 1 >= kDeepest) {
      walk.partial = true;
      continue;
    }
    platform::Folder child = folder.Child(e.name);
    if (!child.Ok()) continue;
    // `top` points into walk.top, which grows only at the top level: it stays valid for the
    // whole walk below this entry.
    walkFolder(child, name + "/", depth + 1, walk, top);
  }
}

}  // namespace

Response apiContents(const PhoneDeps& deps, const Request& req) {
  Response failure;
  auto item = itemFromPath(deps, req, failure);
  if (!item) return failure;
  if (!IsFolderKind(item->kind)) return jsonErr(409, "only folders can be looked into");
  platform::Folder folder(platform::PathFromUTF8(item->path), false);
  if (!folder.Ok()) return jsonErr(410, "the folder isn't there any more");

  Walk walk;
  walkFolder(folder, "", 0, walk, nullptr);
  for (Found& f : walk.top) {
    if (f.dir && f.mtime == 0) f.mtime = f.own;
  }

  std::vector<Found> largest = walk.top;
  std::sort(largest.begin(), largest.end(), [](const Found& a, const Found& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.name < b.name;
  });
  if (largest.size() > kLargestListed) largest.resize(kLargestListed);
  std::vector<Found>& newest = walk.files;
  std::sort(newest.begin(), newest.end(), [](const Found& a, const Found& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
  });

  ordered_json entries = ordered_json::array();
  auto add = [&entries](const Found& f, bool isNewest) {
    ordered_json e;
    e["name"] = f.name;
    e["bytes"] = f.bytes;
    e["mtime"] = f.mtime;
    e["dir"] = f.dir;
    e["newest"] = isNewest;
    entries.push_back(std::move(e));
  };
  for (const Found& f : largest) add(f, false);
  size_t added = 0;
  for (const Found& f : newest) {
    if (added == kNewestListed) break;
    const bool listed = std::any_of(largest.begin(), largest.end(),
                                    [&f](const Found& l) { return !l.dir && l.name == f.name; });
    if (listed) continue;
    add(f, true);
    ++added;
  }
  ordered_json out;
  out["entries"] = std::move(entries);
  out["partial"] = walk.partial;
  out["total"] = walk.total;
  return jsonOut(out);
}

}  // namespace brevanto::web
