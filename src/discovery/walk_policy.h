// What the scanner's walk looks at and what it leaves alone. The walk itself, the list of folders
// to watch (WatchFolders) and the folder reader's read-ahead all ask this one policy, so they
// never disagree about a folder: a folder the walk never reads is neither watched nor read ahead.
// Everything here only reads fixed tables and may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "platform/folder.h"

namespace brevanto {

class WalkPolicy {
 public:
  // Folders deeper than this below a root are never read.
  static constexpr int kMaxDepth = 12;
  // A project measurement younger than this many seconds is reused rather than taken again.
  static constexpr int64_t kReuseSeconds = 86400;

  // What the walk does with a folder entry (not a link) of a folder it walks.
  enum class FolderUse : uint8_t {
    Skip,       // never entered, never reported: skipped names, bundles, app bundles elsewhere
    Enter,      // walked
    Document,   // a package document: one Document record, never entered
    Installer,  // an app bundle in Downloads or on the Desktop: one Installer record
  };

  // bin: the Bin folder, never entered (compared without regard to case).
  explicit WalkPolicy(std::string_view bin);

  // Names left out whatever the entry is: hidden names, "~$" lock files and the junk names.
  static bool SkipsName(const std::string& name);
  // What becomes of a folder named `name` in a walk below a loose root or another one.
  static FolderUse ForFolder(const std::string& name, bool loose);
  // Whether a root with this label is a loose one (Downloads, the Desktop), whose direct
  // subfolders may be one item each and whose app bundles are installers.
  static bool Loose(std::string_view label);
  // Whether a folder at this depth below its root is read at all.
  static bool Reads(int depth) { return depth <= kMaxDepth; }
  // Whether a folder at this depth below a loose root or not is first measured as a whole.
  static bool MeasuredWhole(int depth, bool loose) { return depth == 1 && loose; }
  // Whether a folder below a root with these entries is a project, judged as one item.
  static bool Project(const std::vector<platform::DirEntry>& entries);
  // Leaves out the entries whose names are not valid UTF-8: they cannot be shown, stored as text
  // or sent to the phone, so the walk treats them as if they were not there.
  static void DropUnreadableNames(std::vector<platform::DirEntry>& entries);
  // The stored measurement of the project at `folder` if it is young enough at `now` (Unix
  // seconds) to be reused; null otherwise.
  static const ProjectInfo* Reusable(const std::map<std::string, ProjectInfo>& known,
                                     const std::string& folder, int64_t now);

  // Whether a clean folder path is the Bin.
  bool IsBin(std::string_view folder) const;

 private:
  std::string bin_;  // cleaned once
};

}  // namespace brevanto
