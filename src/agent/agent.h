// Agent: the one central record of the running program. It owns the store, the mover, the
// thumbnails, the Sorter, the scan progress and the background loop, shares the configuration,
// and is built once by main after the listener is bound.
//
// Threads and locks. New builds everything and starts nothing. Start starts the one loop thread
// (a scan at once, then a tick a minute; a rescan asked for by the phone runs there too); Stop
// asks the loop, a running scan and fingerprinting to stop and joins the thread, and the
// destructor stops too. main stops the HTTP server first (its handlers use the agent), then the
// agent, then closes the store. Every public method may be called from any thread. The scan lock
// is taken with try_lock only, so a second scan gives up at once instead of waiting. A decision
// takes its item guard (in the Sorter), then the Mover's lock, then SQLite's write lock; nothing
// takes them in another order, and no lock of the agent is held while calling into another part.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/event.h"
#include "base/guarded.h"
#include "base/result.h"
#include "cloud/cloud_api.h"
#include "config/config.h"
#include "files/mover.h"
#include "model/progress.h"
#include "platform/shell.h"
#include "previews/thumbnails.h"
#include "sorting/sorter.h"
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
  ~Agent();  // stops
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the loop thread: one scan at once, then a tick a minute. Once only.
  void Start();
  // Stops a running scan and fingerprinting between two steps, ends the loop and joins it.
  // Returns within moments whatever the scan was doing; idempotent.
  void Stop();

  // One full scan cycle in the caller's thread; returns at once when another scan is running,
  // and early, storing nothing of the walk, when the agent is stopping.
  void Scan();
  // Asks the loop thread for a scan and returns at once; nothing happens when a scan is running.
  void ScanInBackground();

  // Asks the process to quit: sets the quit event that main waits on.
  void RequestQuit() { quit_.Set(); }
  const Event& Quit() const { return quit_; }

  // Executable to start after shutdown; empty when none.
  std::string RelaunchPath() const { return relaunchPath_.Copy(); }
  void SetRelaunchPath(std::string path) {
    relaunchPath_.With([&](std::string& p) { p = std::move(path); });
  }

  // Closes the database; after Stop.
  Result<void> Close();

  const std::string& Version() const { return version_; }
  Config& Cfg() { return *cfg_; }
  std::shared_ptr<Config> SharedCfg() const { return cfg_; }
  Store& Db() { return *store_; }
  Progress& ScanProgress() { return progress_; }
  Mover& Files() { return mover_; }
  Thumbs& Thumbnails() { return thumbs_; }
  Sorter& Sorting() { return sorter_; }
  platform::Shell& Shell() { return *shell_; }
  int64_t LastScan() const { return lastScan_.load(); }
  // The newest version the cloud service announced; empty before the first answer.
  std::string Latest() const { return latest_.Copy(); }
  // "linked" or "idle" until device linking fills in more.
  std::string LinkStatus() const { return linkStatus_.Copy(); }
  // Tells the cloud service (when there is one) and forgets the link whatever it answers, so an
  // unreachable service never keeps the computer linked.
  void Unlink(std::stop_token stop = {});
  TimePoint Now() const { return now_(); }

  // One minute's work of the background loop, at time now. Exposed for tests.
  void Tick(std::stop_token stop, TimePoint now);
  // Fingerprints same-size candidates in batches until none is left, the budget is spent or stop
  // is requested (looked at between files). Returns the number of files fingerprinted.
  int64_t HashDuplicates(std::chrono::milliseconds budget, std::stop_token stop = {});

 private:
  Agent(std::shared_ptr<Config> cfg, std::unique_ptr<Store> store, std::string version,
        AgentParts parts);

  void loop(std::stop_token stop);
  void report(std::stop_token stop, TimePoint now);
  void maybeNudge(std::stop_token stop, TimePoint now);
  void forgetLink();

  const std::string version_;
  std::shared_ptr<Config> cfg_;             // depends-on: nothing
  std::unique_ptr<Store> store_;            // depends-on: cfg_ (its data folder)
  std::shared_ptr<platform::Shell> shell_;  // depends-on: nothing
  std::shared_ptr<CloudAPI> cloud_;         // depends-on: nothing
  Clock now_;                               // depends-on: nothing
  Mover mover_;                             // depends-on: cfg_ (home and Bin), now_
  Thumbs thumbs_;                           // depends-on: cfg_ (data folder)
  Sorter sorter_;                           // depends-on: store_, mover_, cfg_, now_

  Progress progress_;                  // depends-on: nothing; written by the scan only
  std::mutex scanMu_;                  // held for a whole scan; taken with try_lock only
  std::atomic<int64_t> lastScan_{0};   // depends-on: nothing
  Guarded<std::string> latest_;        // depends-on: nothing
  Guarded<std::string> linkStatus_;    // depends-on: nothing
  Event quit_;                         // depends-on: nothing
  Guarded<std::string> relaunchPath_;  // depends-on: nothing

  // Triggered by Stop: ends a running scan and fingerprinting, whichever thread runs them.
  std::stop_source stopping_;

  std::mutex wakeMu_;  // guards rescanWanted_
  std::condition_variable_any wake_;
  bool rescanWanted_ = false;

  // Touched only by the loop's thread.
  std::optional<TimePoint> lastReport_;
  std::optional<TimePoint> lastVersionCheck_;

  // Last: joined (by Stop) before anything it uses goes away.
  std::mutex loopMu_;  // guards loop_ against Start and Stop racing
  std::jthread loop_;  // depends-on: everything above
};

}  // namespace brevanto
