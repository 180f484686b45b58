// Fakes for what the agent reaches outside the process: the clock, the shell and the cloud.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cloud/cloud_api.h"
#include "platform/shell.h"

namespace brevanto::testkit {

// Stands in for the time, the desktop shell and the cloud service with objects that answer at once
// from fields a test sets and keep what they were called with. The clock and the shell take a
// mutex in their methods, so a test can move the time or call Notes() while other threads use
// them. The cloud fake has no lock, so its fields are to be touched by one thread at a time. Set
// latest, reportError or unlinkError before the call they shape, and read the recorded lists after
// it.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : t_(t) {}
  Clock AsClock() {
    // The lambda keeps a pointer to this object, so the FakeClock must outlive it. It reads t_ at
    // each call, so a later Set or Advance shows through clocks already handed out.
    return [this] {
      std::lock_guard lock(mu_);
      return t_;
    };
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  TimePoint Now() {
    std::lock_guard lock(mu_);
    return t_;
  }

 private:
  std::mutex mu_;
  TimePoint t_;
};

class FakeShell : public platform::Shell {
 public:
  Result<void> OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    return {};
  }
  Result<void> Reveal(const std::string& path) override {
    std::lock_guard lock(mu_);
    revealed.push_back(path);
    return {};
  }
  Result<void> Notify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu_);
    notes.emplace_back(title, message);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> Notes() {
    // The copy is made under the lock, so the caller can walk it while another thread adds notes.
    std::lock_guard lock(mu_);
    return notes;
  }

  std::vector<std::string> opened, revealed;
  std::vector<std::pair<std::string, std::string>> notes;

 private:
  std::mutex mu_;
};

class FakeCloud : public CloudAPI {
 public:
  Result<std::string> LatestVersion(std::stop_token) override {
    ++versionChecks;
    return latest;
  }
  Result<void> Report(std::stop_token, const std::vector<DailyRow>& rows,
                      const Totals& t) override {
    // Recorded before the error is looked at, so a report that fails is in the list too and
    // attempts can be counted.
    reports.push_back({rows, t});
    if (reportError) return tl::unexpected(*reportError);
    return {};
  }
  Result<void> Nudge(std::stop_token, int64_t newCount, int64_t pending) override {
    nudges.emplace_back(newCount, pending);
    return {};
  }

  Result<LinkStart> StartLink(std::stop_token, const std::string&) override {
    return Fail("no link in this fake");
  }
  Result<LinkResult> PollLink(std::stop_token, const std::string&,
                              std::chrono::milliseconds) override {
    return Fail("no link in this fake");
  }
  Result<PairLink> PairCode(std::stop_token) override { return Fail("no pairing in this fake"); }
  Result<Suggestion> AISuggest(std::stop_token, const AIRequest&,
                               std::chrono::milliseconds) override {
    return Fail("no AI in this fake");
  }

  Result<void> Unlink(std::stop_token) override {
    ++unlinks;
    // The error stays set, so each further call fails as well until the test resets it.
    if (unlinkError) return tl::unexpected(*unlinkError);
    return {};
  }

  std::string latest = "1.1.0";
  int unlinks = 0;
  std::optional<Error> unlinkError;
  int versionChecks = 0;
  std::optional<Error> reportError;
  std::vector<std::pair<std::vector<DailyRow>, Totals>> reports;
  std::vector<std::pair<int64_t, int64_t>> nudges;
};

}  // namespace brevanto::testkit
