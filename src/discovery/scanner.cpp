#include "discovery/scanner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/utf8.h"
#include "discovery/classify.h"
#include "discovery/folder_reader.h"
#include "discovery/projects.h"
#include "discovery/walk_policy.h"
#include "platform/folder.h"
#include "platform/path_utf8.h"
#include "platform/text.h"

namespace brevanto {
namespace {

constexpr int64_t kDefaultLimit = 400000;
constexpr int64_t kFolderItemEntries = 150000;
constexpr int64_t kPackageEntries = 20000;
constexpr int64_t kProjectEntries = 150000;
constexpr int kMaxReaders = 4;

using platform::DirEntry;
using platform::FileType;

// The metadata of the path `path` names, without following a link at its end.
std::optional<platform::FileInfo> lstatText(const std::string& path) {
  auto info = platform::LStat(platform::PathFromUTF8(path));
  if (!info) return std::nullopt;
  return *info;
}

// Walks the subtree of folder in name order without following links, the folder itself being the
// first visit, and calls onFile(folder, name, stat) for every regular file whose metadata can be
// read. Stops for good once more than `limit` visits were counted; returns false then. Errors
// leave entries out and the walk goes on. Listings come from reader when there is one.
template <class OnFile>
bool walkTree(const std::string& folder, int64_t& visits, int64_t limit, OnFile& onFile,
              FolderReader* reader) {
  // Only the entries the visit limit still allows are worth a metadata read.
  const size_t visitable = static_cast<size_t>(std::max<int64_t>(0, limit - visits));
  const Listing list = reader != nullptr ? reader->Get(folder, ListingUse::Tree, {}, visitable)
                                         : ReadListing(folder, ListingUse::Tree, {}, visitable);
  if (!list.ok) return true;
  for (size_t i = 0; i < list.entries.size(); ++i) {
    if (++visits > limit) return false;
    const DirEntry& e = list.entries[i];
    const auto& st = list.stats[i];
    if (e.type == FileType::Directory) {
      if (!walkTree(JoinPath(folder, e.name), visits, limit, onFile, reader)) return false;
    } else if (st && st->type == FileType::Regular) {
      onFile(folder, e.name, *st);
    }
  }
  return true;
}

// dirStats, with listings from reader when there is one.
std::pair<int64_t, int64_t> treeStats(const std::string& folder, int64_t limit,
                                      FolderReader* reader) {
  int64_t bytes = 0;
  int64_t newest = 0;
  int64_t visits = 1;  // the folder itself
  if (visits > limit) return {0, 0};
  auto onFile = [&](const std::string&, const std::string&, const platform::FileInfo& st) {
    bytes += static_cast<int64_t>(st.size);
    newest = std::max(newest, st.MtimeSeconds());
  };
  walkTree(folder, visits, limit, onFile, reader);
  return {bytes, newest};
}

// The state of one Scan: the resolved limit and time, the visited set and the results.
class Walk {
 public:
  Walk(const Scanner& s, int64_t limit, int64_t now, const WalkPolicy& policy, FolderReader* reader)
      : s_(s), limit_(limit), now_(now), policy_(policy), reader_(reader) {
    // Reserved up front (bounded, since an odd limit may be huge) so that the list never grows by
    // copying: a doubling step would briefly hold the old and the new array at once.
    out_.reserve(static_cast<size_t>(std::min(limit_, kDefaultLimit)));
  }

  void Root(const std::string& root, const std::string& label) { walk(root, label, 0, true); }
  // The limit is reached or the scan is asked to stop: nothing more is walked.
  bool Full() const {
    return static_cast<int64_t>(out_.size()) >= limit_ || s_.stop.stop_requested();
  }
  std::vector<Found> Take() { return std::move(out_); }

 private:
  void walk(const std::string& folder, const std::string& label, int depth, bool isRoot);
  bool folderItem(const std::string& folder, const std::string& label);
  void package(const std::string& path, const std::string& label, Kind kind);

  const Scanner& s_;
  const int64_t limit_;
  const int64_t now_;
  const WalkPolicy& policy_;
  FolderReader* reader_;
  std::unordered_set<std::string> visited_;
  std::vector<Found> out_;
};

void Walk::walk(const std::string& folder, const std::string& label, int depth, bool isRoot) {
  if (!WalkPolicy::Reads(depth) || Full() || !visited_.insert(folder).second) return;
  if (policy_.IsBin(folder)) return;

  const bool loose = WalkPolicy::Loose(label);
  const WalkPlace place{depth, isRoot, loose};
  const Listing listing = reader_->Get(folder, ListingUse::Walk, place);
  if (!listing.ok) return;

  if (listing.project) {
    out_.push_back(MeasureProject(folder, label, s_.known, now_, kProjectEntries, reader_));
    return;
  }
  const bool measuredFirst = WalkPolicy::MeasuredWhole(depth, loose);
  if (measuredFirst && folderItem(folder, label)) return;

  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const DirEntry& e = listing.entries[i];
    if (WalkPolicy::SkipsName(e.name)) continue;
    if (e.type == FileType::Symlink) continue;
    if (e.type == FileType::Directory) {
      const WalkPolicy::FolderUse use = WalkPolicy::ForFolder(e.name, loose);
      if (use == WalkPolicy::FolderUse::Skip) continue;
      const std::string path = JoinPath(folder, e.name);
      if (use == WalkPolicy::FolderUse::Enter) {
        walk(path, label, depth + 1, false);
      } else {
        package(path, label,
                use == WalkPolicy::FolderUse::Document ? Kind::Document : Kind::Installer);
      }
      if (Full()) return;
      continue;
    }
    if (e.type != FileType::Regular) continue;
    std::string path = JoinPath(folder, e.name);
    // A loose folder's listing was read for measuring it as a whole, without file metadata.
    std::optional<platform::FileInfo> st = listing.stats[i];
    if (measuredFirst) st = lstatText(path);
    if (!st || st->type != FileType::Regular) continue;
    Found f;
    f.path = std::move(path);
    f.root = label;
    f.kind = Classify(e.name, folder);
    f.size = static_cast<int64_t>(st->size);
    f.mtime = st->MtimeSeconds();
    f.cloud = st->cloud;
    out_.push_back(std::move(f));
    if (s_.progress != nullptr) s_.progress->files.fetch_add(1, std::memory_order_relaxed);
    if (Full()) return;
  }
}

// A package document or an app bundle: one record, never entered.
void Walk::package(const std::string& path, const std::string& label, Kind kind) {
  const auto [bytes, newest] = treeStats(path, kPackageEntries, reader_);
  Found f;
  f.path = path;
  f.root = label;
  f.kind = kind;
  f.size = bytes;
  f.mtime = newest;
  out_.push_back(std::move(f));
}

// A direct subfolder of Downloads or the Desktop is judged as one item unless it is empty or
// mostly (70 % or more) photos and screenshots, which are better sorted one by one.
bool Walk::folderItem(const std::string& folder, const std::string& label) {
  ProjectInfo info;
  int64_t media = 0;
  int64_t visits = 1;  // the folder itself
  auto onFile = [&](const std::string& dir, const std::string& name, const platform::FileInfo& st) {
    if (name[0] == '.') return;
    ++info.files;
    info.bytes += static_cast<int64_t>(st.size);
    info.lastChange = std::max(info.lastChange, st.MtimeSeconds());
    const Kind kind = Classify(name, dir);
    if (kind == Kind::Photo || kind == Kind::Screenshot) ++media;
  };
  info.partial = !walkTree(folder, visits, kFolderItemEntries, onFile, reader_);
  if (info.files == 0 || media * 10 >= info.files * 7) return false;
  if (info.lastChange == 0) {
    if (const auto self = lstatText(folder)) info.lastChange = self->MtimeSeconds();
  }
  info.measured = now_;
  Found f;
  f.path = folder;
  f.root = label;
  f.kind = Kind::Folder;
  f.size = info.bytes;
  f.mtime = info.lastChange;
  f.project = info;
  out_.push_back(std::move(f));
  return true;
}

}  // namespace

std::string rootLabel(std::string_view root) {
  const std::string cleaned = cleanPath(root);
  const std::string_view last = BaseName(cleaned);
  using platform::EqualFold;
  if (EqualFold(last, "desktop")) return "Desktop";
  if (EqualFold(last, "downloads")) return "Downloads";
  if (EqualFold(last, "documents")) return "Documents";
  if (EqualFold(last, "pictures")) return "Pictures";
  if (EqualFold(last, "videos") || EqualFold(last, "movies")) return "Videos";
  return std::string(last);
}

std::pair<int64_t, int64_t> dirStats(const std::string& folder, int64_t limit) {
  return treeStats(folder, limit, nullptr);
}

std::vector<std::string> WatchFolders(const std::vector<std::string>& roots,
                                      const std::string& bin) {
  const WalkPolicy policy(bin);
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  const auto add = [&](std::string folder) {
    if (!policy.IsBin(folder) && seen.insert(folder).second) out.push_back(std::move(folder));
  };
  for (const std::string& root : roots) {
    const std::string cleaned = cleanPath(root);
    if (policy.IsBin(cleaned)) continue;
    std::vector<DirEntry> entries;
    {
      platform::Folder dir(platform::PathFromUTF8(cleaned), /*followLink=*/true);
      if (!dir.ReadEntries(entries)) continue;
    }
    add(cleaned);
    const bool loose = WalkPolicy::Loose(rootLabel(root));
    WalkPolicy::DropUnreadableNames(entries);
    // Byte order, as the walk lists a folder.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : entries) {
      if (e.type != FileType::Directory || WalkPolicy::SkipsName(e.name)) continue;
      // Package documents and app bundles are items of their own, never entered.
      if (WalkPolicy::ForFolder(e.name, loose) != WalkPolicy::FolderUse::Enter) continue;
      const std::string folder = JoinPath(cleaned, e.name);
      std::vector<DirEntry> inside;
      {
        platform::Folder sub(platform::PathFromUTF8(folder), /*followLink=*/false);
        if (!sub.ReadEntries(inside)) continue;
      }
      WalkPolicy::DropUnreadableNames(inside);
      if (WalkPolicy::Project(inside)) continue;
      add(folder);
    }
  }
  return out;
}

std::vector<Found> Scanner::Scan() {
  const int64_t lim = limit > 0 ? limit : kDefaultLimit;
  const int64_t nowUnix =
      now == TimePoint{} ? UnixSeconds(std::chrono::system_clock::now()) : UnixSeconds(now);
  int readers = threads;
  if (readers <= 0) {
    readers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxReaders);
  }
  const WalkPolicy policy(bin);
  WalkRules rules;
  rules.policy = &policy;
  for (const std::string& root : roots) rules.roots.insert(cleanPath(root));
  rules.known = &known;
  rules.now = nowUnix;
  // The walk itself reads too, so it is one of the threads.
  FolderReader reader(readers - 1, &rules, stop);
  Walk w(*this, lim, nowUnix, policy, &reader);
  for (const std::string& root : roots) {
    const std::string cleaned = cleanPath(root);
    if (progress != nullptr) progress->SetRoot(std::string(BaseName(cleaned)));
    w.Root(cleaned, rootLabel(root));
    if (w.Full()) break;
  }
  return w.Take();
}

Found Scanner::project(const std::string& folder, const std::string& label) const {
  const int64_t nowUnix =
      now == TimePoint{} ? UnixSeconds(std::chrono::system_clock::now()) : UnixSeconds(now);
  return MeasureProject(folder, label, known, nowUnix);
}

}  // namespace brevanto
