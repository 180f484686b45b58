// Records that cross subsystems: what the scanner finds, what the store keeps, what advice says.
// Plain values; their JSON forms keep field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/kinds.h"

namespace brevanto {

// The measurements of a folder item (a code project or a loose folder).
struct ProjectInfo {
  int64_t files = 0;       // files counted (projects: outside dependency folders)
  int64_t bytes = 0;       // total size measured (projects: including dependency folders)
  int64_t depsBytes = 0;   // bytes inside dependency and build folders (projects only)
  int64_t lastChange = 0;  // newest file modification, Unix seconds
  bool git = false;        // the folder holds a ".git" entry (projects only)
  int64_t measured = 0;    // when the measurement was taken, Unix seconds
  bool partial = false;    // the measurement stopped at its entry limit

  bool operator==(const ProjectInfo&) const = default;
};

// One scan result before it is synchronised into the store.
struct Found {
  std::string path;
  std::string root;  // label of the root it was found under
  Kind kind = Kind::Other;
  int64_t size = 0;
  int64_t mtime = 0;
  bool cloud = false;
  std::optional<ProjectInfo> project;  // present for Project and Folder records
};

// A suggestion for one item: from the rules or from the AI.
struct Suggestion {
  Decision action = Decision::Keep;  // Keep, Bin or File
  std::string dest;                  // for File: folder relative to home, forward slashes
  std::string reason;
  double confidence = 0;
  std::string source;  // "rules" or "ai"

  bool operator==(const Suggestion&) const = default;
};

// One file or folder candidate as the store keeps it; the phone API fills in the rest.
struct Item {
  int64_t id = 0;
  std::string path;  // never sent to the phone
  std::string name;
  std::string folder;
  std::string root;
  Kind kind = Kind::Other;  // a stored kind this program does not know reads as Other
  std::string ext;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t firstSeen = 0;
  bool isNew = false;
  bool cloud = false;
  // Nothing when the stored text is not a status this program knows (a damaged row): such an item
  // counts as decided, in no known way, and is left alone.
  std::optional<Status> status;
  int64_t dups = 0;
  std::optional<Suggestion> suggest;
  std::optional<Suggestion> ai;
  std::optional<ProjectInfo> project;
  std::string preview;
  std::optional<std::string> hash;  // never sent to the phone
};

// The file-system object a move left at its new path, as it was right after the move: device and
// inode, and for a file copied across volumes also its size and modification time (a copy is a new
// object, so what the copy kept of the original is checked too). Undo and restore move an entry
// back only while these still match.
struct Placement {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtimeNs;

  bool operator==(const Placement&) const = default;
};

// One recorded decision: a row of the undo history.
struct Action {
  int64_t id = 0;
  int64_t itemId = 0;
  // Nothing when the stored text is not an outcome this program knows (a damaged row): undoing
  // it still puts the item back, but leaves the daily ledger alone.
  std::optional<Outcome> action;
  std::string fromPath;
  std::string toPath;  // empty when nothing was moved
  Kind kind = Kind::Other;
  int64_t size = 0;
  int64_t at = 0;  // Unix seconds
  // What the move put at toPath; nothing when nothing was moved, or for rows recorded before
  // placements were kept.
  std::optional<Placement> placed;
};

// JSON forms: {"files","bytes","deps_bytes","last_change","git","measured","partial"?} and
// {"action","dest"?,"reason","confidence"?,"source"}. Decoding returns nothing for text that is
// not such an object, and for a suggestion without an action of "keep", "bin" or "file" (damaged
// stored values are treated as absent).
nlohmann::ordered_json ToJSON(const ProjectInfo& p);
nlohmann::ordered_json ToJSON(const Suggestion& s);
std::optional<ProjectInfo> ProjectInfoFromJSON(std::string_view text);
std::optional<Suggestion> SuggestionFromJSON(std::string_view text);

}  // namespace brevanto
