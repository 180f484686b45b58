// The scan cycle: walk the roots, merge into the store, fingerprint duplicate candidates.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "discovery/scanner.h"
#include "platform/priority.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

constexpr auto kHashBudget = 120s;
constexpr int kHashBatch = 200;
constexpr int64_t kThumbBudgetBytes = 838'860'800;  // 800 MiB
constexpr std::streamsize kSample = 65'536;

void logMetaFailure(const Result<void>& saved) {
  if (!saved) Log("scan: {}", saved.error().text);
}

}  // namespace

Result<std::string> sampleHash(const std::string& path, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(FromErrno(errno, "open " + path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot start a digest");
  }
  const std::string sizeText = std::to_string(size);
  EVP_DigestUpdate(ctx.get(), sizeText.data(), sizeText.size());
  std::string buf(static_cast<size_t>(kSample), '\0');
  in.read(buf.data(), kSample);
  if (in.bad()) return Fail("read " + path + ": read error");
  EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  if (size > 2 * kSample) {
    in.clear();
    in.seekg(-kSample, std::ios::end);
    if (!in) return Fail("seek " + path + ": the file is shorter than its stored size");
    in.read(buf.data(), kSample);
    if (in.bad()) return Fail("read " + path + ": read error");
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

int64_t Agent::HashDuplicates(std::chrono::milliseconds budget, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  int64_t hashed = 0;
  int64_t after = 0;
  // Batches page through the candidates by id and are stored in one transaction each; the
  // deadline is looked at between batches only, so a batch that has started is finished, but a
  // stop request ends it early and stores what is fingerprinted so far.
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    auto batch = store_->HashCandidates(kHashBatch, after);
    if (!batch || batch->empty()) break;
    std::vector<Store::HashUpdate> updates;
    updates.reserve(batch->size());
    for (const Item& item : *batch) {
      if (stop.stop_requested()) break;
      auto fingerprint = sampleHash(item.path, item.size);
      // An unreadable file gets a fingerprint of its own, so it never matches another and is
      // not tried again until its modification time changes.
      updates.push_back(
          {item.id, fingerprint ? *fingerprint : "err:" + std::to_string(item.id), item.mtime});
      after = std::max(after, item.id);
    }
    if (updates.empty()) break;
    if (auto stored = store_->SetHashes(updates); !stored) {
      // The batch is fingerprinted again at the next scan.
      Log("scan: fingerprints: {}", stored.error().text);
      break;
    }
    hashed += static_cast<int64_t>(updates.size());
  }
  return hashed;
}

void Agent::Scan() {
  std::unique_lock scanLock(scanMu_, std::try_to_lock);
  if (!scanLock.owns_lock()) return;
  progress_.running = true;
  progress_.files = 0;
  // Declared after the lock, so it runs first on every way out: Running is false before the scan
  // lock is released.
  struct Finish {
    Progress& p;
    ~Finish() { p.running = false; }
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
      WatchFolders(snap.settings.roots, snap.BinDir().string());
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
  scanner.bin = snap.BinDir().string();
  scanner.known = store_->Projects();
  scanner.progress = &progress_;
  scanner.now = start;
  scanner.stop = stop;
  const std::vector<Found> found = scanner.Scan();
  // A walk cut short is incomplete: merging it would take every file it missed for gone.
  if (stop.stop_requested()) {
    Log("scan: stopped");
    return;
  }

  const bool baseline = !store_->Meta("baseline_at").empty();
  const SyncResult synced = store_->Sync(found, UnixSeconds(start), baseline);
  if (!synced) {
    Log("scan: sync: {}", synced.error->text);
    return;
  }
  if (!baseline) logMetaFailure(store_->SetMeta("baseline_at", std::to_string(UnixSeconds(start))));

  // Shutdown does not wait for the whole budget: what is left is fingerprinted next time.
  HashDuplicates(kHashBudget, stop);

  const TimePoint end = now_();
  lastScan_ = UnixSeconds(end);
  logMetaFailure(store_->SetMeta("last_scan", std::to_string(UnixSeconds(end))));
  thumbs_.Purge(kThumbBudgetBytes);
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(end - start);
  Log("scan: {} found, {} new, {} gone in {}", synced.counts.found, synced.counts.added,
      synced.counts.gone, FormatDuration(elapsed.count()));
}

}  // namespace brevanto
