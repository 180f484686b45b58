// The folder scanner: turns the user's root folders into a flat list of Found records, one per
// loose file plus one per folder that is better judged as a whole (a code project, a package
// document, an app bundle, a folder of mixed files in Downloads or on the Desktop).
//
// The scanner only reads: it never opens file contents and never changes anything on disk.
// Nothing in a scan fails as a whole; unreadable folders, entries whose metadata cannot be read,
// links, loops and files that vanish mid-walk contribute nothing.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "model/progress.h"
#include "model/records.h"

namespace brevanto {

// The input of one scan, built by the caller and used once. Scan runs in the caller's thread and
// is not re-entrant for one Scanner; the only shared state it writes is *progress (the current
// root and the file counter, both safe to read while the scan runs).
struct Scanner {
  std::vector<std::string> roots;  // root folders to walk, in order
  std::string bin;                 // full path of the Bin folder; never entered
  // Measurements stored by earlier scans, by project folder path; those younger than a day are
  // reused instead of measuring the project again.
  std::map<std::string, ProjectInfo> known;
  Progress* progress = nullptr;  // may be null
  int64_t limit = 0;             // maximum number of records; 0 means 400000
  TimePoint now{};               // reference time of the scan; zero means the current time
  std::stop_token stop;          // a stop request ends the walk early, between folders
  // Threads that read folders, the caller's included: 0 is one per core up to 4, 1 reads every
  // folder in the caller's thread. The records are the same whatever the number.
  int threads = 0;

  // Walks the roots in order and returns the records in walk order. Never fails. After a stop
  // request the records are incomplete: the caller tells by looking at `stop`.
  std::vector<Found> Scan();

  // The Project record of a project folder: a stored measurement younger than a day
  // from `known`, else a fresh one taken at `now`.
  Found project(const std::string& folder, const std::string& label) const;
};

// The folders whose changes a scan would see soon: each root and the folders directly inside it
// that the walk enters or judges as one item, in walk order without repeats. Left out, as the walk
// leaves them out: hidden, junk and lock-file names, links, skipped and bundle folders, package
// documents, app bundles and the Bin; and project folders, whose measurement a scan reuses for a
// day, so a change inside one would not show before then anyway.
std::vector<std::string> WatchFolders(const std::vector<std::string>& roots,
                                      const std::string& bin);

// The label of a root folder: its last element, with the usual folder names written the same way
// on every system ("downloads" gives "Downloads", "movies" and "videos" give "Videos"); any other
// name as it is on disk.
std::string rootLabel(std::string_view root);

// Total bytes of the regular files below folder and their newest modification (Unix seconds, 0
// when no file was seen). Stops once more than `limit` entries (the folder itself included) have
// been visited. Errors are ignored.
std::pair<int64_t, int64_t> dirStats(const std::string& folder, int64_t limit);

}  // namespace brevanto
