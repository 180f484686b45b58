#include "discovery/walk_policy.h"

#include "base/path_text.h"
#include "base/utf8.h"
#include "discovery/classify.h"
#include "discovery/projects.h"
#include "discovery/scanner.h"
#include "platform/text.h"

namespace brevanto {

WalkPolicy::WalkPolicy(std::string_view bin) : bin_(cleanPath(bin)) {}

bool WalkPolicy::SkipsName(const std::string& name) {
  return name.starts_with('.') || name.starts_with("~$") || junkNames().count(name) != 0;
}

WalkPolicy::FolderUse WalkPolicy::ForFolder(const std::string& name, bool loose) {
  if (skipDirs().count(name) != 0) return FolderUse::Skip;
  const std::string ext = Ext(name);
  if (bundleExts().count(ext) != 0) return FolderUse::Skip;
  if (packageDocExts().count(ext) != 0) return FolderUse::Document;
  if (ext == "app") return loose ? FolderUse::Installer : FolderUse::Skip;
  return FolderUse::Enter;
}

bool WalkPolicy::Loose(std::string_view label) {
  return label == "Downloads" || label == "Desktop";
}

bool WalkPolicy::Project(const std::vector<platform::DirEntry>& entries) {
  return isProject(entries) || looksLikeCode(entries);
}

void WalkPolicy::DropUnreadableNames(std::vector<platform::DirEntry>& entries) {
  std::erase_if(entries, [](const platform::DirEntry& e) { return !ValidUTF8(e.name); });
}

const ProjectInfo* WalkPolicy::Reusable(const std::map<std::string, ProjectInfo>& known,
                                        const std::string& folder, int64_t now) {
  const auto it = known.find(folder);
  if (it == known.end() || now - it->second.measured >= kReuseSeconds) return nullptr;
  return &it->second;
}

bool WalkPolicy::IsBin(std::string_view folder) const { return platform::EqualFold(folder, bin_); }

}  // namespace brevanto
