#include "discovery/projects.h"

#include <algorithm>
#include <string_view>

#include "discovery/classify.h"
#include "discovery/folder_reader.h"
#include "discovery/walk_policy.h"
#include "platform/path_utf8.h"

namespace brevanto {
namespace {

bool isMarker(const std::string& name) {
  static const NameSet markers = {
      ".git",           "package.json",     "go.mod",       "Cargo.toml",
      "pyproject.toml", "requirements.txt", "setup.py",     "pom.xml",
      "build.gradle",   "build.gradle.kts", "Gemfile",      "composer.json",
      "CMakeLists.txt", "Makefile",         "pubspec.yaml", "Package.swift",
      "mix.exs",        "deno.json"};
  return markers.count(name) != 0;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One measurement in progress: the entry counter and the totals are shared by the whole
// recursion.
struct Measure {
  int64_t maxEntries = 0;
  FolderReader* reader = nullptr;
  ProjectInfo info;
  int64_t entries = 0;
  int64_t total = 0;

  void Walk(const std::string& folder, bool inDeps) {
    if (entries >= maxEntries) {
      info.partial = true;
      return;
    }
    const Listing listing = reader != nullptr ? reader->Get(folder, ListingUse::Measure)
                                              : ReadListing(folder, ListingUse::Measure);
    if (!listing.ok) return;
    const auto& list = listing.entries;
    const auto& stats = listing.stats;
    // Version-control housekeeping (a fetch, a gc) is not work on the project: files whose path
    // passes through a ".git" folder never set the last change. Names hold no separator, so the
    // folder alone decides.
    const bool inGit = PathHasElement(folder, ".git");
    for (size_t i = 0; i < list.size(); ++i) {
      ++entries;
      const auto& e = list[i];
      if (e.type == platform::FileType::Symlink) continue;
      if (e.type == platform::FileType::Directory) {
        Walk(JoinPath(folder, e.name), inDeps || depDirs().count(e.name) != 0);
        continue;
      }
      // The entry may have been replaced by a folder or a link since it was listed.
      if (!stats[i] || stats[i]->type == platform::FileType::Directory ||
          stats[i]->type == platform::FileType::Symlink) {
        continue;
      }
      const auto size = static_cast<int64_t>(stats[i]->size);
      total += size;
      if (inDeps) {
        info.depsBytes += size;
        continue;
      }
      ++info.files;
      if (stats[i]->MtimeSeconds() > info.lastChange && !inGit) {
        info.lastChange = stats[i]->MtimeSeconds();
      }
    }
  }
};

}  // namespace

bool isProject(const std::vector<platform::DirEntry>& entries) {
  for (const auto& e : entries) {
    if (isMarker(e.name)) return true;
  }
  for (const auto& e : entries) {
    if (endsWith(e.name, ".sln") || endsWith(e.name, ".xcodeproj") || endsWith(e.name, ".csproj")) {
      return true;
    }
  }
  return false;
}

bool looksLikeCode(const std::vector<platform::DirEntry>& entries) {
  const auto& kinds = kindByExt();
  int64_t total = 0;
  int64_t code = 0;
  for (const auto& e : entries) {
    if (e.type == platform::FileType::Directory || e.name.empty() || e.name[0] == '.') continue;
    ++total;
    const auto it = kinds.find(Ext(e.name));
    if (it != kinds.end() && it->second == Kind::Code) ++code;
  }
  return code >= 5 && total <= 2 * code;
}

Found MeasureProject(const std::string& folder, const std::string& label,
                     const std::map<std::string, ProjectInfo>& known, int64_t now,
                     int64_t maxEntries, FolderReader* reader) {
  Found f;
  f.path = folder;
  f.root = label;
  f.kind = Kind::Project;
  if (const ProjectInfo* stored = WalkPolicy::Reusable(known, folder, now)) {
    f.size = stored->bytes;
    f.mtime = stored->lastChange;
    f.project = *stored;
    return f;
  }
  Measure m;
  m.maxEntries = maxEntries;
  m.reader = reader;
  m.info.measured = now;
  m.info.git = platform::LStat(platform::PathFromUTF8(JoinPath(folder, ".git"))).has_value();
  m.Walk(folder, false);
  if (m.info.lastChange == 0) {
    if (const auto self = platform::LStat(platform::PathFromUTF8(folder))) {
      m.info.lastChange = self->MtimeSeconds();
    }
  }
  m.info.bytes = m.total;
  m.info.depsBytes = std::min(m.info.depsBytes, m.total);
  f.size = m.info.bytes;
  f.mtime = m.info.lastChange;
  f.project = m.info;
  return f;
}

}  // namespace brevanto
