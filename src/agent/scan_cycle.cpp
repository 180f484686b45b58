// The scan cycle: walk the roots, merge into the store, fingerprint duplicate candidates.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "discovery/scanner.h"
#include "platform/files.h"
#include "platform/path_utf8.h"
#include "platform/priority.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

constexpr auto kHashBudget = 120s;
constexpr int kHashBatch = 200;
constexpr size_t kSample = 65'536;
// Threads that fingerprint the files of a batch, the scan's own included.
constexpr int kHashThreads = 4;

void logMetaFailure(const Result<void>& saved) {
  if (!saved) Log("scan: {}", saved.error().text);
}

}  // namespace

Result<std::string> sampleHash(const std::string& path, int64_t size) {
  auto file = platform::ReadOnlyFile::Open(platform::PathFromUTF8(path),
                                           platform::ReadOnlyFile::Opening::Plain);
  if (!file) return tl::unexpected(file.error());
  // A pass fingerprints thousands of files on a few threads: each thread keeps its buffer from
  // one file to the next. The digest is not kept so: a thread-local object that calls into
  // OpenSSL when its thread ends runs after OpenSSL's own end-of-thread cleanup on Windows, and
  // crashes there.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  thread_local const std::unique_ptr<char[]> buf(new char[kSample]);
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* sha256 = fetched != nullptr ? fetched : EVP_sha256();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1) {
    return Fail("sha256: cannot start a digest");
  }
  const std::string sizeText = std::to_string(size);
  EVP_DigestUpdate(ctx.get(), sizeText.data(), sizeText.size());
  const auto first = file->ReadAt(buf.get(), kSample, 0);
  if (!first) return Fail("read " + path + ": read error");
  EVP_DigestUpdate(ctx.get(), buf.get(), *first);
  if (size > 2 * static_cast<int64_t>(kSample)) {
    // The last 64 KiB before the file's end as it is now, whatever the stored size says.
    const auto end = file->Size();
    if (!end || *end < kSample) {
      return Fail("seek " + path + ": the file is shorter than its stored size");
    }
    const auto last = file->ReadAt(buf.get(), kSample, *end - kSample);
    if (!last) return Fail("read " + path + ": read error");
    EVP_DigestUpdate(ctx.get(), buf.get(), *last);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

int64_t Agent::hashDuplicates(std::chrono::milliseconds budget, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const int threads =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kHashThreads);
  int64_t hashed = 0;
  int64_t after = 0;
  bool failed = false;
  // Stores one batch's fingerprints in one transaction; on failure the pass ends, and what it
  // did not store is fingerprinted again at the next scan.
  auto store = [&](const std::vector<Store::HashUpdate>& updates) {
    if (updates.empty()) return;
    if (auto stored = store_->SetHashes(updates); !stored) {
      Log("scan: fingerprints: {}", stored.error().text);
      failed = true;
      return;
    }
    hashed += static_cast<int64_t>(updates.size());
  };
  // The count is taken once, before the first batch: the dashboard shows the pass as a share of
  // it. A count that fails only leaves the share out.
  const auto total = store_->CountHashCandidates();
  progress_.hashed = 0;
  progress_.hashTotal = total ? *total : 0;
  std::vector<Store::HashUpdate> previous;
  // Batches page through the candidates by id and are stored in one transaction each; the
  // deadline is looked at between batches only, so a batch that has started is finished, but a
  // stop request ends it early and stores what is fingerprinted so far.
  while (!failed && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    auto batch = store_->HashCandidates(kHashBatch, after);
    if (!batch || batch->empty()) break;
    after = batch->back().id;
    // The files of a batch are read and digested on a few threads, each taking the next file
    // not yet taken; a fingerprint is the same whichever thread computes it. The scan's own
    // thread first stores the batch before, while the others have started on this one.
    std::vector<std::optional<std::string>> prints(batch->size());
    std::atomic<size_t> next{0};
    std::atomic<bool> abandon{false};
    auto work = [&] {
      for (size_t i;
           !abandon && !stop.stop_requested() && (i = next.fetch_add(1)) < prints.size();) {
        const Item& item = (*batch)[i];
        auto fingerprint = fingerprint_(item.path, item.size);
        // An unreadable file gets a fingerprint of its own, so it never matches another and is
        // not tried again until its modification time changes.
        prints[i] = fingerprint ? std::move(*fingerprint) : "err:" + std::to_string(item.id);
        progress_.hashed.fetch_add(1, std::memory_order_relaxed);
      }
    };
    {
      std::vector<std::jthread> helpers;
      const int wanted = std::min<int>(threads, static_cast<int>(batch->size())) - 1;
      for (int t = 0; t < wanted; ++t) {
        helpers.emplace_back([&] { GuardThread("scan: fingerprints", work); });
      }
      store(previous);
      previous.clear();
      if (failed) abandon = true;
      work();
    }
    if (failed) break;
    for (size_t i = 0; i < prints.size(); ++i) {
      if (prints[i]) previous.push_back({(*batch)[i].id, std::move(*prints[i]), (*batch)[i].mtime});
    }
    if (previous.empty()) break;
  }
  if (!failed) store(previous);
  return hashed;
}

void Agent::Scan() {
  std::unique_lock scanLock(scanMu_, std::try_to_lock);
  if (!scanLock.owns_lock()) return;
  progress_.phase = ScanPhase::Starting;
  progress_.running = true;
  progress_.files = 0;
  progress_.hashed = 0;
  progress_.hashTotal = 0;
  // Declared after the lock, so it runs first on every way out: Running is false before the scan
  // lock is released.
  struct Finish {
    Progress& p;
    ~Finish() {
      p.phase = ScanPhase::Idle;
      p.running = false;
    }
  } finish{progress_};

  // A thread's priority can be lowered but not raised again, and the caller may be one that has
  // to stay quick: the work gets a thread of its own, lowered, and is waited for here.
  std::jthread worker([this] { GuardThread("scan", [this] { scanWork(); }); });
  worker.join();
}

void Agent::rewatch(const ConfigData& snap) {
  const std::shared_ptr<platform::FolderWatch> watch = watch_.Copy();
  if (!watch) return;
  const std::vector<std::string> folders =
      WatchFolders(snap.settings.roots, platform::PathToUTF8(snap.BinDir()));
  const platform::FolderWatch::Watched watched = watch->Set(folders);
  if (watched.limitReached && !watchLimitLogged_) {
    watchLimitLogged_ = true;
    Log("watch: the system allows no more watches; {} of {} folders are watched, the hourly scan "
        "covers the rest",
        watched.count, folders.size());
  }
}

void Agent::scanWork() {
  if (auto lowered = platform::LowerThisThreadPriority(); !lowered && !priorityLogged_) {
    priorityLogged_ = true;
    Log("scan: priority: {}", lowered.error().text);
  }
  const std::stop_token stop = stopping_.get_token();
  const TimePoint start = now_();
  const ConfigData snap = cfg_->Snapshot();
  // Before the walk, so that a change in a folder already walked is not missed; the roots may
  // have changed since the last scan.
  rewatch(snap);
  Scanner scanner;
  scanner.roots = snap.settings.roots;
  scanner.bin = platform::PathToUTF8(snap.BinDir());
  // Without the stored measurements every project is measured afresh, which only takes longer.
  if (auto known = store_->Projects()) {
    scanner.known = std::move(*known);
  } else {
    Log("scan: projects: {}", known.error().text);
  }
  scanner.progress = &progress_;
  scanner.now = start;
  scanner.stop = stop;
  const std::vector<Found> found = scanner.Scan();
  // A walk cut short is incomplete: merging it would take every file it missed for gone.
  if (stop.stop_requested()) {
    Log("scan: stopped");
    return;
  }

  progress_.phase = ScanPhase::Saving;
  // A baseline that cannot be read is not taken for a missing one: that would set a new baseline
  // and hide every file found since the first scan from the "new" deck.
  const auto baselineAt = store_->Meta("baseline_at");
  if (!baselineAt) {
    Log("scan: baseline: {}", baselineAt.error().text);
    return;
  }
  const bool baseline = !baselineAt->empty();
  const SyncResult synced = store_->Sync(found, UnixSeconds(start), baseline);
  if (!synced) {
    Log("scan: sync: {}", synced.error->text);
    return;
  }
  if (!baseline) logMetaFailure(store_->SetMeta("baseline_at", std::to_string(UnixSeconds(start))));

  // Shutdown does not wait for the whole budget: what is left is fingerprinted next time.
  progress_.phase = ScanPhase::Duplicates;
  hashDuplicates(kHashBudget, stop);

  const TimePoint end = now_();
  lastScan_ = UnixSeconds(end);
  logMetaFailure(store_->SetMeta("last_scan", std::to_string(UnixSeconds(end))));
  thumbs_.Purge(kThumbBudget);
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(end - start);
  Log("scan: {} found, {} new, {} gone in {}", synced.counts.found, synced.counts.added,
      synced.counts.gone, FormatDuration(elapsed.count()));
}

}  // namespace brevanto
