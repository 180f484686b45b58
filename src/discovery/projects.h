// Code projects: which folders count as one, and how big, how rebuildable and how recently
// changed they are. Measurements only read metadata; errors leave entries out of the totals.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/folder.h"

namespace brevanto {

class FolderReader;

// True when an entry of the folder has a project marker's exact name ("package.json", ".git",
// "Cargo.toml", …) or a name ending in ".sln", ".xcodeproj" or ".csproj".
bool isProject(const std::vector<platform::DirEntry>& entries);

// True when the folder's visible files (not folders, names not starting with ".") hold at least
// five code files, and code files are at least half of them.
bool looksLikeCode(const std::vector<platform::DirEntry>& entries);

// The Project record of a folder. A measurement from `known` for exactly this path, taken less
// than a day before `now` (Unix seconds), is reused as stored; otherwise the folder is measured
// afresh: once `maxEntries` entries have been counted, no further folder is read and the
// measurement is partial. Never fails: what cannot be read is left out. Listings come from
// reader when there is one (see FolderReader), else they are read here.
Found MeasureProject(const std::string& folder, const std::string& label,
                     const std::map<std::string, ProjectInfo>& known, int64_t now,
                     int64_t maxEntries = 150000, FolderReader* reader = nullptr);

}  // namespace brevanto
