#include "agent/agent.h"

#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "base/sleep.h"
#include "platform/files.h"
#include "platform/priority.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 60s;
constexpr int64_t kRescanAfterSeconds = 3600;
constexpr auto kReportEvery = 600s;
constexpr auto kVersionCheckEvery = 21600s;

}  // namespace

std::string NudgeMessage(int64_t newCount) {
  if (newCount == 1) return "1 new file is waiting \u2014 a few seconds to sort it.";
  return std::to_string(newCount) + " new files are waiting \u2014 30 seconds to sort them.";
}

Agent::Agent(std::shared_ptr<Config> cfg, std::unique_ptr<Store> store, std::string version,
             AgentParts parts)
    : version_(std::move(version)),
      cfg_(std::move(cfg)),
      store_(std::move(store)),
      shell_(parts.shell ? std::move(parts.shell) : platform::SystemShell()),
      cloud_(std::move(parts.cloud)),
      now_(parts.clock ? std::move(parts.clock) : SystemClock()),
      sleep_(parts.sleep
                 ? std::move(parts.sleep)
                 : [](std::stop_token stop,
                      std::chrono::seconds
                          d) { return SleepUntil(stop, std::chrono::steady_clock::now() + d); }),
      kickRelay_(parts.kickRelay ? std::move(parts.kickRelay) : [this] {
        if (relay_) relay_->Kick();
      }),
      mover_(cfg_->Snapshot().home, cfg_->BinDir(), now_),
      thumbs_(cfg_->Snapshot().dataDir / "previews"),
      sorter_(*store_, mover_, cfg_, now_) {
  sorter_.RecordStrays();
  if (!cfg_->Snapshot().deviceToken.empty()) setLink(LinkState{.status = LinkStatus::Linked});
}

Agent::~Agent() { Stop(); }

Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<Config> cfg, std::string version,
                                          AgentParts parts) {
  auto store = OpenStore(cfg->Snapshot().dataDir / "state.db");
  if (!store) return tl::unexpected(store.error());
  return std::unique_ptr<Agent>(
      new Agent(std::move(cfg), std::move(*store), std::move(version), std::move(parts)));
}

void Agent::Start() {
  std::lock_guard lock(loopMu_);
  if (loop_.joinable() || stopping_.stop_requested()) return;
  if (relay_) relay_->Start();
  // Without a watch the hourly rescan still finds everything, only later.
  if (auto opened = platform::FolderWatch::Open(); !opened) {
    Log("watch: {}", opened.error().text);
  } else {
    std::shared_ptr<platform::FolderWatch> watch = std::move(*opened);
    watch_.With([&](auto& w) { w = watch; });
    watcher_ = std::jthread([this, watch](std::stop_token stop) {
      GuardThread("agent watch", [&] { watchLoop(stop, *watch); });
    });
  }
  loop_ = std::jthread(
      [this](std::stop_token stop) { GuardThread("agent loop", [&] { loop(stop); }); });
}

void Agent::Stop() {
  stopping_.request_stop();
  // Its requests run the phone routes over everything below, so it goes first.
  if (relay_) relay_->Stop();
  {
    std::lock_guard lock(pollerMu_);
    if (poller_.joinable()) {
      poller_.request_stop();
      poller_.join();
    }
  }
  std::lock_guard lock(loopMu_);
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void Agent::ScanInBackground() {
  // A scan that is running makes a second one pointless: it would give up at once anyway.
  if (progress_.running.load()) return;
  {
    std::lock_guard lock(wakeMu_);
    rescanWanted_ = true;
  }
  wake_.notify_all();
}

void Agent::loop(std::stop_token stop) {
  Scan();
  // Ticks missed while a step runs are not made up: after a long step the next tick comes at
  // once, and then the rhythm resumes from there.
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    bool rescan = false;
    {
      std::unique_lock lock(wakeMu_);
      wake_.wait_until(lock, stop, next, [this] { return rescanWanted_; });
      if (stop.stop_requested()) return;
      rescan = std::exchange(rescanWanted_, false);
    }
    if (rescan) {
      Scan();
      continue;
    }
    Tick(stop, now_());
    next += kTick;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

void Agent::watchLoop(std::stop_token stop, platform::FolderWatch& watch) {
  // Waiting for changes is background work too; nothing is started from this thread.
  (void)platform::LowerThisThreadPriority();
  ChangeTimer timer;
  while (!stop.stop_requested()) {
    // While a change waits for its quiet time the clock is looked at every second; otherwise the
    // thread sleeps until the next change.
    if (watch.Wait(stop, timer.Pending() ? 1s : 1h)) timer.Changed(now_());
    if (stop.stop_requested()) return;
    const TimePoint now = now_();
    // A scan that is running may have walked the changed folder before the change: the change
    // waits for the next one. A scan that starts after the check sees the change anyway.
    if (!timer.Due(now) || progress_.running.load()) continue;
    timer.Started(now);
    Log("watch: changes in the scanned folders, scanning");
    ScanInBackground();
  }
}

void Agent::Tick(std::stop_token stop, TimePoint now) {
  if (UnixSeconds(now) - lastScan_.load() > kRescanAfterSeconds) Scan();
  if (stop.stop_requested()) return;
  if (!lastReport_ || now - *lastReport_ > kReportEvery) {
    report(stop, now);
    lastReport_ = now;
  }
  if (!lastVersionCheck_ || now - *lastVersionCheck_ > kVersionCheckEvery) {
    if (cloud_) {
      if (auto v = cloud_->LatestVersion(stop)) {
        latest_.With([&](std::string& l) { l = *v; });
      }
    }
    lastVersionCheck_ = now;
  }
  maybeNudge(stop, now);
}

void Agent::report(std::stop_token stop, TimePoint now) {
  if (cfg_->Snapshot().deviceToken.empty() || !cloud_) return;
  auto rows = store_->DirtyDaily();
  if (!rows) return;
  // Totals that could not all be read are still sent: they carry what was read.
  const Totals sent = store_->Totals(now).totals;
  auto sentOK = cloud_->Report(stop, *rows, sent);
  if (!sentOK) {
    if (sentOK.error().code == Errc::DeviceNotAuthorised) forgetLink();
    return;
  }
  if (auto marked = store_->MarkReported(*rows); !marked) {
    Log("report: {}", marked.error().text);
  }
}

void Agent::maybeNudge(std::stop_token stop, TimePoint now) {
  const ConfigData snap = cfg_->Snapshot();
  if (!snap.settings.dailyNudge) return;
  int hour = 0;
  int minute = 0;
  if (!parseHHMM(snap.settings.dailyTime, hour, minute)) return;
  // Due once the local clock reads the reminder's time of day.
  if (platform::LocalTime(UnixSeconds(now)).secondsOfDay < hour * 3600 + minute * 60) return;
  const std::string today = LocalDay(now);
  // A day that cannot be read may have had its reminder already: better none than a second one.
  const auto lastNudge = store_->Meta("last_nudge");
  if (!lastNudge) {
    Log("nudge: {}", lastNudge.error().text);
    return;
  }
  if (*lastNudge == today) return;
  if (auto saved = store_->SetMeta("last_nudge", today); !saved) {
    Log("nudge: {}", saved.error().text);
  }
  const TotalsResult totals = store_->Totals(now);
  if (!totals || totals.totals.newPending == 0) return;
  const int64_t n = totals.totals.newPending;
  if (snap.settings.desktopAlert) {
    if (auto shown = shell_->Notify("Brevanto", NudgeMessage(n)); !shown) {
      Log("notify: {}", shown.error().text);
    }
  }
  if (!cfg_->Snapshot().deviceToken.empty() && cloud_) {
    if (auto sent = cloud_->Nudge(stop, n, totals.totals.pending); !sent) {
      Log("nudge: {}", sent.error().text);
    }
  }
}

Result<void> Agent::Close() { return store_->Close(); }

}  // namespace brevanto
