#include "discovery/folder_reader.h"

#include <algorithm>

#include "base/fatal.h"
#include "platform/path_utf8.h"
#include "platform/priority.h"

namespace brevanto {
namespace {

using platform::DirEntry;
using platform::FileType;

}  // namespace

Listing ReadListing(const std::string& folder, ListingUse use, WalkPlace place, size_t statLimit) {
  Listing l;
  // A root may itself be a link (a Documents folder kept on another disk); nothing below it is
  // followed.
  platform::Folder dir(platform::PathFromUTF8(folder),
                       /*followLink=*/use == ListingUse::Walk && place.isRoot);
  if (!dir.ReadEntries(l.entries)) return Listing{};
  if (use == ListingUse::Walk) {
    WalkPolicy::DropUnreadableNames(l.entries);
  }
  // std::string compares with char_traits<char>::compare, which is memcmp: unsigned byte order.
  std::sort(l.entries.begin(), l.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  l.ok = true;
  l.stats.resize(l.entries.size());
  if (use == ListingUse::Walk) {
    if (!place.isRoot && WalkPolicy::Project(l.entries)) {
      l.project = true;
      return l;
    }
    // A loose folder is first measured as a whole; its files are statted only if it is walked.
    if (WalkPolicy::MeasuredWhole(place.depth, place.loose)) return l;
  }
  for (size_t i = 0; i < std::min(l.entries.size(), statLimit); ++i) {
    const DirEntry& e = l.entries[i];
    bool wanted = false;
    switch (use) {
      case ListingUse::Walk:
        wanted = e.type == FileType::Regular && !WalkPolicy::SkipsName(e.name);
        break;
      case ListingUse::Tree:
        wanted = e.type == FileType::Regular;
        break;
      case ListingUse::Measure:
        wanted = e.type != FileType::Directory && e.type != FileType::Symlink;
        break;
    }
    if (!wanted) continue;
    if (auto st = dir.Stat(e.name)) l.stats[i] = *st;
  }
  return l;
}

FolderReader::FolderReader(int threads, const WalkRules* rules, std::stop_token stop)
    : rules_(rules), stop_(std::move(stop)) {
  // The readers work for the walk and run at its priority (not every system passes it on).
  const bool background = platform::ThisThreadInBackground();
  for (int i = 0; i < threads; ++i) {
    workers_.emplace_back([this, background](std::stop_token workerStop) {
      if (background) (void)platform::LowerThisThreadPriority();
      GuardThread("scan: folder reader", [&] { run(std::move(workerStop)); });
    });
  }
}

FolderReader::~FolderReader() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();  // joins
}

Listing FolderReader::Get(const std::string& folder, ListingUse use, WalkPlace place,
                          size_t statLimit) {
  if (workers_.empty()) return ReadListing(folder, use, place, statLimit);
  std::unique_lock lock(mu_);
  const auto it = jobs_.find(Key{folder, use});
  if (it == jobs_.end()) {
    lock.unlock();
    return produce(folder, use, place, statLimit);
  }
  std::shared_ptr<Job> job = it->second;
  jobs_.erase(it);
  const bool samePlace = job->place.depth == place.depth && job->place.isRoot == place.isRoot &&
                         job->place.loose == place.loose;
  if (job->state == State::Queued || !samePlace) {
    // Not taken up yet (or queued for another place): read it here rather than wait.
    if (job->state == State::Queued) job->state = State::Taken;
    lock.unlock();
    return produce(folder, use, place, statLimit);
  }
  // While a reader is on it, the walk reads what is queued next rather than sit idle.
  while (job->state != State::Done) {
    if (std::shared_ptr<Job> other = takeQueued(lock)) {
      read(*other, lock);
      continue;
    }
    done_.wait(lock, [&] { return job->state == State::Done || !queue_.empty(); });
  }
  job->state = State::Taken;
  return std::move(job->listing);
}

std::shared_ptr<FolderReader::Job> FolderReader::takeQueued(std::unique_lock<std::mutex>&) {
  while (!queue_.empty()) {
    std::shared_ptr<Job> job = std::move(queue_.back());
    queue_.pop_back();
    if (job->state != State::Queued) continue;
    if (stop_.stop_requested()) {
      // A stopped scan asks for nothing more; what is left is dropped.
      queue_.clear();
      return nullptr;
    }
    job->state = State::Reading;
    return job;
  }
  return nullptr;
}

void FolderReader::read(Job& job, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  Listing l = produce(job.folder, job.use, job.place, SIZE_MAX);
  lock.lock();
  job.listing = std::move(l);
  job.state = State::Done;
  done_.notify_all();
}

Listing FolderReader::produce(const std::string& folder, ListingUse use, WalkPlace place,
                              size_t statLimit) {
  Listing l = ReadListing(folder, use, place, statLimit);
  if (l.ok && !workers_.empty() && !stop_.stop_requested()) queueNext(folder, use, place, l);
  return l;
}

void FolderReader::queueNext(const std::string& folder, ListingUse use, WalkPlace place,
                             const Listing& l) {
  struct Next {
    std::string folder;
    ListingUse use;
    WalkPlace place;
  };
  std::vector<Next> next;
  if (use == ListingUse::Walk) {
    if (rules_ == nullptr) return;
    if (l.project) {
      if (WalkPolicy::Reusable(*rules_->known, folder, rules_->now) == nullptr) {
        next.push_back({folder, ListingUse::Measure, {}});
      }
    } else if (WalkPolicy::MeasuredWhole(place.depth, place.loose)) {
      // Measured as a whole first; its subfolders are asked for only if it is walked after all.
      next.push_back({folder, ListingUse::Tree, {}});
    } else {
      const WalkPolicy& policy = *rules_->policy;
      for (const DirEntry& e : l.entries) {
        if (e.type != FileType::Directory || WalkPolicy::SkipsName(e.name)) continue;
        const WalkPolicy::FolderUse folderUse = WalkPolicy::ForFolder(e.name, place.loose);
        if (folderUse == WalkPolicy::FolderUse::Skip) continue;
        std::string child = JoinPath(folder, e.name);
        if (folderUse != WalkPolicy::FolderUse::Enter) {
          next.push_back({std::move(child), ListingUse::Tree, {}});
          continue;
        }
        // Another root is entered from here only when it was not walked before; it is left to
        // be read when asked for, as is the Bin, which is never read at all.
        if (!WalkPolicy::Reads(place.depth + 1) || rules_->roots.count(child) != 0 ||
            policy.IsBin(child)) {
          continue;
        }
        next.push_back({std::move(child), ListingUse::Walk, {place.depth + 1, false, place.loose}});
      }
    }
  } else {
    for (const DirEntry& e : l.entries) {
      if (e.type != FileType::Directory) continue;
      // Named as the walk and the measurement ask for them.
      next.push_back({JoinPath(folder, e.name), use, {}});
    }
  }
  if (next.empty()) return;
  std::lock_guard lock(mu_);
  // Queued in reverse, so that the first subfolder, which the walk asks for first, is taken up
  // first.
  std::reverse(next.begin(), next.end());
  for (Next& n : next) {
    Key key{n.folder, n.use};
    if (jobs_.count(key) != 0) continue;
    auto job = std::make_shared<Job>();
    job->folder = std::move(n.folder);
    job->use = n.use;
    job->place = n.place;
    jobs_.emplace(std::move(key), job);
    queue_.push_back(std::move(job));
  }
  wake_.notify_all();
  done_.notify_all();  // the walk may be waiting and can help
}

void FolderReader::run(std::stop_token workerStop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!wake_.wait(lock, workerStop, [&] { return !queue_.empty(); })) return;
    if (std::shared_ptr<Job> job = takeQueued(lock)) read(*job, lock);
  }
}

}  // namespace brevanto
