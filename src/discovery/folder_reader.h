// Folder listings for the scanner and the measurements, read ahead on a few threads.
//
// The scanner's walk and the project and folder measurements stay sequential: they ask for one
// listing at a time, in their own order, and decide everything (limits, depth, order of records)
// themselves. What runs on other threads is only the reading: once a folder's listing is made,
// the folders its walk is going to ask for next are queued, newest first (the walk is depth
// first, so the next folder it wants is the one queued last), and idle readers work through the
// queue. A listing asked for before a reader took it up is read in the asking thread, so the walk
// never waits for a queue; one a reader is working on is waited for.
//
// Reading ahead never changes a result: a listing is the same whichever thread reads it, and
// one that the walk never asks for (a limit was reached, a loose folder became one record) is
// simply dropped. With one thread, or no reader at all, every listing is read on demand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/path_text.h"  // JoinPath
#include "discovery/walk_policy.h"
#include "model/records.h"
#include "platform/folder.h"

namespace brevanto {

// What a listing is for; each use wants other metadata and goes on to other folders.
enum class ListingUse : uint8_t {
  Walk,     // the scanner's walk: valid UTF-8 names only, regular files statted
  Tree,     // a folder record or a package's totals: regular files statted
  Measure,  // a project's measurement: every entry that is not a folder or a link statted
};

// One folder's entries, sorted by name in byte order, with the metadata of the entries its use
// needs (stats[i] belongs to entries[i]; absent when not asked for or not readable).
struct Listing {
  bool ok = false;       // the folder could be read; when false nothing else is set
  bool project = false;  // Walk below a root: the folder is a project (no stats are taken then)
  std::vector<platform::DirEntry> entries;
  std::vector<std::optional<platform::FileInfo>> stats;
};

// What the scanner's walk needs to tell which folders it will ask for after a Walk listing.
struct WalkRules {
  const WalkPolicy* policy = nullptr;     // what the walk looks at
  std::unordered_set<std::string> roots;  // cleaned roots: entered only as roots
  const std::map<std::string, ProjectInfo>* known = nullptr;  // reused project measurements
  int64_t now = 0;                                            // Unix seconds of the scan
};

// Where a Walk listing sits in the walk: its depth below the root, whether it is the root, and
// whether the root is a Downloads or Desktop folder.
struct WalkPlace {
  int depth = 0;
  bool isRoot = false;
  bool loose = false;
};

// Reads one listing in the calling thread. statLimit bounds how many entries, from the first in
// name order, get their metadata read (Tree use).
Listing ReadListing(const std::string& folder, ListingUse use, WalkPlace place = {},
                    size_t statLimit = SIZE_MAX);

class FolderReader {
 public:
  // threads readers besides the asking thread (0: every listing is read on demand). rules may be
  // null when no Walk listings are asked for. A stop request ends the reading ahead.
  FolderReader(int threads, const WalkRules* rules, std::stop_token stop);
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // The listing of folder for a use, read ahead or now. For Walk, place must be the folder's
  // place in the walk; statLimit applies only when the listing is read now.
  Listing Get(const std::string& folder, ListingUse use, WalkPlace place = {},
              size_t statLimit = SIZE_MAX);

 private:
  enum class State : uint8_t { Queued, Reading, Done, Taken };
  struct Job {
    std::string folder;
    ListingUse use = ListingUse::Walk;
    WalkPlace place;
    State state = State::Queued;
    Listing listing;
  };
  using Key = std::pair<std::string, ListingUse>;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.first) ^ static_cast<size_t>(k.second);
    }
  };

  // Reads a listing and queues the folders that its use goes on to.
  Listing produce(const std::string& folder, ListingUse use, WalkPlace place, size_t statLimit);
  void queueNext(const std::string& folder, ListingUse use, WalkPlace place,
                 const Listing& listing);
  void run(std::stop_token workerStop);
  // The next queued job, marked as being read (null when none); called with mu_ held.
  std::shared_ptr<Job> takeQueued(std::unique_lock<std::mutex>& lock);
  // Reads a job taken from the queue, releasing mu_ meanwhile, and marks it done.
  void read(Job& job, std::unique_lock<std::mutex>& lock);

  const WalkRules* rules_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any wake_;  // a job was queued
  std::condition_variable done_;      // a job was read
  std::unordered_map<Key, std::shared_ptr<Job>, KeyHash> jobs_;
  std::vector<std::shared_ptr<Job>> queue_;  // last in, first out
  std::vector<std::jthread> workers_;
};

}  // namespace brevanto
