// Agent: the one central record of the running program. It owns the store, the mover, the
// thumbnails, the Sorter, the scan progress and the background loop, shares the configuration,
// and is built once by main after the listener is bound.
//
// Threads and locks. New builds everything and starts nothing. Start starts the loop thread (a
// scan at once, then a tick a minute; a rescan asked for by the phone runs there too) and the
// watch thread (changes in the scanned folders ask the loop for a rescan); Stop asks them, a
// running scan and fingerprinting to stop and joins the threads, and the destructor stops too.
// The work of a scan, fingerprinting included, runs in a short-lived thread of its own at idle
// priority, joined before Scan returns, so whichever thread asks for a scan keeps its priority.
// StartLink runs the polling of a link request in a thread of its own, one at a time: a newer
// request stops and joins the older one's, and Stop stops and joins it too. main stops the HTTP
// server first (its handlers use the agent), then the agent, then closes the store. Every public
// method may be called from any thread. The scan lock is taken with try_lock only, so a second scan
// gives up at once instead of waiting. A decision takes its item guard (in the Sorter), then the
// Mover's lock, then SQLite's write lock; nothing takes them in another order, and no lock of the
// agent is held while calling into another part.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "cloud/relay.h"
#include "config/config.h"
#include "files/mover.h"
#include "model/progress.h"
#include "platform/shell.h"
#include "platform/watch.h"
#include "previews/thumbnails.h"
#include "sorting/sorter.h"
#include "store/store.h"

namespace brevanto {

// Waits `d` or until stop is requested; true when the time passed without a stop request.
using Sleep = std::function<bool(std::stop_token stop, std::chrono::seconds d)>;

// The duplicate fingerprint of the file at path, whose stored size is size.
using Fingerprint = std::function<Result<std::string>(const std::string& path, int64_t size)>;

// The parts of the agent that come from outside; what is left empty is not used.
struct AgentParts {
  std::shared_ptr<platform::Shell> shell;  // default: the system's shell
  std::shared_ptr<CloudAPI> cloud;         // no report, nudge, version check or link without it
  Clock clock;                             // default: the system clock
  Sleep sleep;                             // the link polling's pause; default: a real wait
  // Wakes the relay when the link changes; default: the attached relay's Kick, if any.
  std::function<void()> kickRelay;
};

// The name this computer is linked under: the host name without a final ".local" and then
// without a final ".lan".
std::string LinkDeviceName(std::string host);

// The duplicate fingerprint of a file: SHA-256 over the stored size in decimal, the first 64 KiB
// and, for files over 128 KiB, the last 64 KiB; the first 16 bytes in lowercase hexadecimal.
Result<std::string> sampleHash(const std::string& path, int64_t size);

// The reminder texts.
std::string NudgeMessage(int64_t newCount);

// When changes seen in the watched folders start a scan: once 30 s have passed without a further
// change, and at least 5 minutes after the last scan started this way. Times come from the
// agent's clock. Not thread-safe: the watch thread owns it.
class ChangeTimer {
 public:
  static constexpr std::chrono::seconds kQuiet{30};
  static constexpr std::chrono::seconds kMinGap{300};

  void Changed(TimePoint now) {
    lastChange_ = now;
    pending_ = true;
  }
  bool Pending() const { return pending_; }
  bool Due(TimePoint now) const {
    return pending_ && now - lastChange_ >= kQuiet && (!lastStart_ || now - *lastStart_ >= kMinGap);
  }
  void Started(TimePoint now) {
    pending_ = false;
    lastStart_ = now;
  }

 private:
  bool pending_ = false;
  TimePoint lastChange_{};
  std::optional<TimePoint> lastStart_;
};

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> New(std::shared_ptr<Config> cfg, std::string version,
                                            AgentParts parts = {});
  ~Agent();  // stops
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Hands the agent its relay, which it starts with the loop and stops first. Before Start and
  // before anything can link or unlink (the HTTP server starts serving).
  void AttachRelay(std::unique_ptr<Relay> relay) { relay_ = std::move(relay); }
  // The relay's tunnel is up; false without a relay.
  bool RelayConnected() const { return relay_ && relay_->Connected(); }

  // Starts the relay, the loop thread (one scan at once, then a tick a minute) and the watch
  // thread. Once only.
  void Start();
  // Stops the relay (close frame, request threads joined), then a running scan and
  // fingerprinting between two steps, ends the loop and joins it. Returns within moments
  // whatever the scan was doing; idempotent.
  void Stop();

  // One full scan cycle, waited for; returns at once when another scan is running, and early,
  // storing nothing of the walk, when the agent is stopping. The work runs at idle priority in a
  // thread of its own; the caller's priority is left as it is.
  void Scan();
  // Asks the loop thread for a scan and returns at once; nothing happens when a scan is running.
  void ScanInBackground();

  // Asks the process to quit: sets the quit event that main waits on.
  void requestQuit() { quit_.Set(); }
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
  // The cloud service's client; null when the agent was made without one.
  const std::shared_ptr<CloudAPI>& Cloud() const { return cloud_; }
  int64_t LastScan() const { return lastScan_.load(); }
  // The newest version the cloud service announced; empty before the first answer.
  std::string Latest() const { return latest_.Copy(); }
  // The link state: Linked or Idle at start, from the stored device token.
  LinkState Link() const { return link_.Copy(); }
  // Asks the service for a link request and starts polling it in the background; on failure the
  // state becomes Error with the error's text, and the error is returned. A newer request
  // replaces an older one, whose polling stops without touching the state.
  Result<LinkState> StartLink(std::stop_token stop = {});
  // Tells the cloud service (when there is one) and forgets the link whatever it answers, so an
  // unreachable service never keeps the computer linked.
  void Unlink(std::stop_token stop = {});
  // Clears the stored link (device id, token, account) and sets the state to Idle. For the
  // callers that learn the service no longer accepts the device.
  void forgetLink();
  TimePoint Now() const { return now_(); }

  // One minute's work of the background loop, at time now. Exposed for tests.
  void Tick(std::stop_token stop, TimePoint now);
  // Fingerprints same-size candidates in batches until none is left, the budget is spent or stop
  // is requested (looked at between files). Returns the number of files fingerprinted.
  int64_t hashDuplicates(std::chrono::milliseconds budget, std::stop_token stop = {});

 private:
  friend class AgentTesting;  // replaces fingerprint_ (agent_testing.h)

  Agent(std::shared_ptr<Config> cfg, std::unique_ptr<Store> store, std::string version,
        AgentParts parts);

  void loop(std::stop_token stop);
  void watchLoop(std::stop_token stop, platform::FolderWatch& watch);
  void scanWork();
  // Watches the folders of the roots about to be scanned, when the watch thread runs.
  void rewatch(const ConfigData& snap);
  void report(std::stop_token stop, TimePoint now);
  void maybeNudge(std::stop_token stop, TimePoint now);
  void pollLink(std::stop_token stop, const LinkStart& start);
  void setLink(LinkState state);
  // Replaces the state only while it is still the Waiting state of the request with userCode,
  // so a request that was replaced, forgotten or unlinked never overwrites what came after it.
  bool setLinkIf(const std::string& userCode, LinkState state);

  const std::string version_;
  std::shared_ptr<Config> cfg_;             // depends-on: nothing
  std::unique_ptr<Store> store_;            // depends-on: cfg_ (its data folder)
  std::shared_ptr<platform::Shell> shell_;  // depends-on: nothing
  std::shared_ptr<CloudAPI> cloud_;         // depends-on: nothing
  Clock now_;                               // depends-on: nothing
  Sleep sleep_;                             // depends-on: nothing
  std::function<void()> kickRelay_;         // depends-on: nothing
  Fingerprint fingerprint_ = sampleHash;    // depends-on: nothing; agent_testing.h replaces it
  Mover mover_;                             // depends-on: cfg_ (home and Bin), now_
  Thumbs thumbs_;                           // depends-on: cfg_ (data folder)
  Sorter sorter_;                           // depends-on: store_, mover_, cfg_, now_

  Progress progress_;                  // depends-on: nothing; written by the scan only
  std::mutex scanMu_;                  // held for a whole scan; taken with try_lock only
  std::atomic<int64_t> lastScan_{0};   // depends-on: nothing
  Guarded<std::string> latest_;        // depends-on: nothing
  Guarded<LinkState> link_;            // depends-on: nothing; the link lock
  Event quit_;                         // depends-on: nothing
  Guarded<std::string> relaunchPath_;  // depends-on: nothing

  // Triggered by Stop: ends a running scan and fingerprinting, whichever thread runs them.
  std::stop_source stopping_;

  std::mutex wakeMu_;  // guards rescanWanted_
  std::condition_variable_any wake_;
  bool rescanWanted_ = false;

  // The change watch; null until Start, and when the system gives none. Set once by Start before
  // the watch thread starts, read by scans.
  Guarded<std::shared_ptr<platform::FolderWatch>> watch_;
  // Touched only by scans, under the scan lock.
  bool watchLimitLogged_ = false;
  bool priorityLogged_ = false;

  // Touched only by the loop's thread.
  std::optional<TimePoint> lastReport_;
  std::optional<TimePoint> lastVersionCheck_;

  // Last: joined (by Stop) before anything they use goes away.
  std::unique_ptr<Relay> relay_;  // depends-on: cfg_, and the phone routes over everything above
  std::mutex pollerMu_;           // guards poller_ against StartLink and Stop racing
  std::jthread poller_;   // depends-on: everything above; the link polling of the newest request
  std::mutex loopMu_;     // guards loop_ and watcher_ against Start and Stop racing
  std::jthread loop_;     // depends-on: everything above
  std::jthread watcher_;  // depends-on: everything above; waits for changes in the watched folders
};

}  // namespace brevanto
