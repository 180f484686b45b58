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
  std::string kind;
  int64_t size = 0;
  int64_t mtime = 0;
  bool cloud = false;
  std::optional<ProjectInfo> project;  // present for "project" and "folder" records
};

// A suggestion for one item: from the rules or from the AI.
struct Suggestion {
  std::string action;  // "keep", "bin" or "file"
  std::string dest;    // for "file": folder relative to home, forward slashes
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
  std::string kind;
  std::string ext;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t firstSeen = 0;
  bool isNew = false;
  bool cloud = false;
  std::string status;
  int64_t dups = 0;
  std::optional<Suggestion> suggest;
  std::optional<Suggestion> ai;
  std::optional<ProjectInfo> project;
  std::string preview;
  std::optional<std::string> hash;  // never sent to the phone
};

// JSON forms: {"files","bytes","deps_bytes","last_change","git","measured","partial"?} and
// {"action","dest"?,"reason","confidence"?,"source"}. Decoding returns nothing for text that is
// not such an object (damaged stored values are treated as absent).
nlohmann::ordered_json ToJSON(const ProjectInfo& p);
nlohmann::ordered_json ToJSON(const Suggestion& s);
std::optional<ProjectInfo> ProjectInfoFromJSON(std::string_view text);
std::optional<Suggestion> SuggestionFromJSON(std::string_view text);

}  // namespace brevanto
