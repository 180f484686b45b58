// Agent: the one central record of the running program. It owns the configuration (shared), the
// store, the scan progress and the background work, and is built once by main after the listener
// is bound.
//
// New builds everything and starts nothing; Run blocks until its stop token is triggered and
// joins everything it started. Scan may be called from any thread: a scan that finds another one
// running returns at once. RequestQuit may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/cloud_api.h"
#include "core/config.h"
#include "core/event.h"
#include "core/guarded.h"
#include "core/progress.h"
#include "core/result.h"
#include "files/mover.h"
#include "platform/shell.h"
#include "previews/thumbnails.h"
#include "store/store.h"

namespace brevanto {

// The parts of the agent that come from outside; what is left empty is not used.
struct AgentParts {
  std::shared_ptr<platform::Shell> shell;  // default: the system's shell
  std::shared_ptr<CloudAPI> cloud;         // no report, nudge or version check without it
  Clock clock;                             // default: the system clock
};

// "H:M" with hour 0–23 and minute 0–59, each an optionally signed decimal number.
bool parseHHMM(std::string_view text, int& hour, int& minute);

// The duplicate fingerprint of a file: SHA-256 over the stored size in decimal, the first 64 KiB
// and, for files over 128 KiB, the last 64 KiB; the first 16 bytes in lowercase hexadecimal.
Result<std::string> sampleHash(const std::string& path, int64_t size);

// The reminder texts.
std::string NudgeMessage(int64_t newCount);

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> New(std::shared_ptr<Config> cfg, std::string version,
                                            AgentParts parts = {});
  ~Agent();

  // Runs the background work until stop is requested: one scan at start, then a tick a minute.
  void Run(std::stop_token stop);

  // One full scan cycle; returns at once when another scan is running.
  void Scan();
  // Starts a scan on a thread of the agent's own and returns at once.
  void ScanInBackground();

  // Asks the process to quit: sets the quit event that main waits on.
  void RequestQuit() { quit_.Set(); }
  const Event& Quit() const { return quit_; }

  // Executable to start after shutdown; empty when none.
  std::string RelaunchPath() const { return relaunchPath_.Copy(); }
  void SetRelaunchPath(std::string path) {
    relaunchPath_.With([&](std::string& p) { p = std::move(path); });
  }

  // Closes the database.
  Result<void> Close();

  const std::string& Version() const { return version_; }
  Config& Cfg() { return *cfg_; }
  Store& Db() { return *store_; }
  Progress& ScanProgress() { return progress_; }
  Mover& Files() { return mover_; }
  Thumbs& Thumbnails() { return thumbs_; }
  platform::Shell& Shell() { return *shell_; }
  int64_t LastScan() const { return lastScan_.load(); }
  // The newest version the cloud service announced; empty before the first answer.
  std::string Latest() const { return latest_.Copy(); }
  // "linked" or "idle" until device linking fills in more.
  std::string LinkStatus() const { return linkStatus_.Copy(); }
  TimePoint Now() const { return now_(); }

  // One minute's work of the background loop, at time now. Exposed for tests.
  void Tick(std::stop_token stop, TimePoint now);
  // Fingerprints same-size candidates in batches until none is left or the budget is spent
  // (looked at between batches). Returns the number of files fingerprinted.
  int64_t HashDuplicates(std::chrono::milliseconds budget, std::stop_token stop = {});

 private:
  Agent(std::shared_ptr<Config> cfg, std::unique_ptr<Store> store, std::string version,
        AgentParts parts);

  void loop(std::stop_token stop);
  void report(std::stop_token stop, TimePoint now);
  void maybeNudge(std::stop_token stop, TimePoint now);
  void forgetLink();

  const std::string version_;
  std::shared_ptr<Config> cfg_;   // depends-on: nothing
  std::unique_ptr<Store> store_;  // depends-on: cfg_ (its data folder)
  std::shared_ptr<platform::Shell> shell_;
  std::shared_ptr<CloudAPI> cloud_;
  Clock now_;
  Mover mover_;    // depends-on: cfg_ (home and Bin), now_
  Thumbs thumbs_;  // depends-on: cfg_ (data folder)

  Progress progress_;
  std::mutex scanMu_;  // held for a whole scan; taken with try_lock only
  std::atomic<int64_t> lastScan_{0};
  Guarded<std::string> latest_;
  Guarded<std::string> linkStatus_;
  Event quit_;
  Guarded<std::string> relaunchPath_;

  std::stop_source shutdown_;  // triggered when Run's stop token is; ends fingerprinting early

  std::mutex rescanMu_;  // guards rescan_ and rescanDone_
  std::jthread rescan_;
  std::shared_ptr<std::atomic<bool>> rescanDone_;

  // Touched only by the loop's thread.
  std::optional<TimePoint> lastReport_;
  std::optional<TimePoint> lastVersionCheck_;
};

}  // namespace brevanto
