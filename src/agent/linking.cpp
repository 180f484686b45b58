// Linking this computer to an account: the device-code flow, its polling and forgetting the link.
#include <algorithm>

#include "agent/agent.h"
#include "base/fatal.h"
#include "base/log.h"
#include "cloud/cloud_client.h"
#include "platform/platform.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLeastInterval = 2;   // seconds
constexpr int64_t kLeastLifetime = 60;  // seconds
constexpr auto kPollLimit = 30s;

void dropSuffix(std::string& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
}

}  // namespace

std::string LinkDeviceName(std::string host) {
  dropSuffix(host, ".local");
  dropSuffix(host, ".lan");
  return host;
}

void Agent::setLink(LinkState state) {
  link_.With([&](LinkState& l) { l = std::move(state); });
}

bool Agent::setLinkIf(const std::string& userCode, LinkState state) {
  return link_.With([&](LinkState& l) {
    if (l.status != LinkStatus::Waiting || l.userCode != userCode) return false;
    l = std::move(state);
    return true;
  });
}

Result<LinkState> Agent::StartLink(std::stop_token stop) {
  // The dashboard shows the error as a sentence; what went wrong in detail goes to the log.
  const auto failed = [&](const Error& e) -> Result<LinkState> {
    Log("link: {}", e.text);
    setLink(LinkState{.status = LinkStatus::Error, .error = CloudErrorText(e)});
    return tl::unexpected(e);
  };
  if (!cloud_) return failed(Error{Errc::Internal, "no cloud service"});
  auto start = cloud_->StartLink(stop, LinkDeviceName(platform::HostName()));
  if (!start) return failed(start.error());
  const LinkState waiting{
      .status = LinkStatus::Waiting, .verifyURL = start->verifyURL, .userCode = start->userCode};
  {
    // Shown and polled together, so that of two requests made at once the one shown is the one
    // polled.
    std::lock_guard lock(pollerMu_);
    setLink(waiting);
    // The older request's polling would stop at its next pass anyway; stopping it now ends a
    // poll it has under way at once.
    if (poller_.joinable()) {
      poller_.request_stop();
      poller_.join();
    }
    if (!stopping_.stop_requested()) {
      poller_ = std::jthread([this, s = std::move(*start)](std::stop_token st) {
        GuardThread("link polling", [&] { pollLink(st, s); });
      });
    }
  }
  return waiting;
}

void Agent::pollLink(std::stop_token stop, const LinkStart& start) {
  const auto interval = std::chrono::seconds(std::max(start.interval, kLeastInterval));
  const TimePoint deadline =
      now_() + std::chrono::seconds(std::max(start.expiresIn, kLeastLifetime));
  const std::string& mine = start.userCode;
  for (;;) {
    if (now_() >= deadline) {
      setLinkIf(mine, LinkState{.status = LinkStatus::Error,
                                .error = "The link request expired. Try again."});
      return;
    }
    if (!sleep_(stop, interval)) return;
    {
      const LinkState now = Link();
      if (now.status != LinkStatus::Waiting || now.userCode != mine) return;
    }
    auto polled = cloud_->PollLink(stop, start.deviceCode, kPollLimit);
    if (stop.stop_requested()) return;
    if (!polled) continue;
    if (polled->status == LinkPollStatus::Approved) {
      // Stored only while this request is still the one shown: an unlink or a newer request
      // during the poll wins.
      if (const LinkState now = Link(); now.status != LinkStatus::Waiting || now.userCode != mine)
        return;
      if (auto saved = cfg_->Update([&](ConfigData& d) {
            d.deviceID = polled->deviceID;
            d.deviceToken = polled->deviceToken;
            d.account = polled->email;
          });
          !saved) {
        Log("config: {}", saved.error().text);
      }
      setLink(LinkState{.status = LinkStatus::Linked});
      kickRelay_();
      // The account sees the ledger at once rather than at the next round of the loop.
      report(stop, now_());
      return;
    }
    if (polled->status == LinkPollStatus::Expired || polled->status == LinkPollStatus::Denied) {
      setLinkIf(mine, LinkState{.status = LinkStatus::Error,
                                .error = "The link request was " +
                                         std::string(ToString(polled->status)) + ". Try again."});
      return;
    }
  }
}

void Agent::Unlink(std::stop_token stop) {
  if (cloud_) {
    if (auto told = cloud_->Unlink(stop); !told) Log("unlink: {}", told.error().text);
  }
  forgetLink();
  kickRelay_();
}

void Agent::forgetLink() {
  if (auto saved = cfg_->Update([](ConfigData& d) {
        d.deviceID.clear();
        d.deviceToken.clear();
        d.account.clear();
      });
      !saved) {
    Log("config: {}", saved.error().text);
  }
  setLink(LinkState{});
}

}  // namespace brevanto
