// What the program asks of the cloud service: the version check, linking this computer to an
// account, the pairing link, the daily report and reminder, and AI advice. CloudClient speaks it
// over HTTPS; tests use fakes.
//
// Errors callers compare:
//   Errc::NotLinked            "not linked to an account": the call needs the device token and
//                              none is stored; nothing was sent
//   Errc::DeviceNotAuthorised  "device not authorised": the service refused the device token
//   Errc::Service              the service answered with an error status; Error::status and
//                              Error::message hold what it said
// Anything else is a failure to reach the service or to read its answer.
//
// Every call takes a stop token; a stop request ends a call that is under way. All methods may
// be called from any thread, concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/records.h"
#include "store/store.h"

namespace brevanto {

// The answer to starting a link.
struct LinkStart {
  std::string deviceCode;
  std::string userCode;
  std::string verifyURL;
  int64_t interval = 0;   // seconds between polls
  int64_t expiresIn = 0;  // seconds the request stays valid
};

// What a poll says of a link request. The service's words are "approved", "expired" and
// "denied"; any other word means it has not been decided yet.
enum class LinkPollStatus { Pending, Approved, Expired, Denied };

// The service's word for a poll status ("pending" for Pending).
constexpr std::string_view ToString(LinkPollStatus status) {
  switch (status) {
    case LinkPollStatus::Approved:
      return "approved";
    case LinkPollStatus::Expired:
      return "expired";
    case LinkPollStatus::Denied:
      return "denied";
    case LinkPollStatus::Pending:
      break;
  }
  return "pending";
}

// The answer to one poll of a link request.
struct LinkResult {
  LinkPollStatus status = LinkPollStatus::Pending;
  std::string deviceID;
  std::string deviceToken;
  std::string email;
};

// A link a phone can open to reach this computer through the service.
struct PairLink {
  std::string url;
  int64_t expires = 0;  // passed on as the service gave it
};

// Where the device-code flow stands: not linked, waiting for the person to approve this computer,
// linked, or a failed attempt.
enum class LinkStatus { Idle, Waiting, Linked, Error };

// "idle", "waiting", "linked" or "error": the status as the dashboard reads it.
constexpr std::string_view ToString(LinkStatus status) {
  switch (status) {
    case LinkStatus::Waiting:
      return "waiting";
    case LinkStatus::Linked:
      return "linked";
    case LinkStatus::Error:
      return "error";
    case LinkStatus::Idle:
      break;
  }
  return "idle";
}

// Where the device-code flow stands, as the dashboard shows it.
struct LinkState {
  LinkStatus status = LinkStatus::Idle;
  std::string verifyURL;  // while Waiting: the page where the user approves
  std::string userCode;   // while Waiting: the code shown beside it
  std::string error;      // for Error: the message for people

  bool operator==(const LinkState&) const = default;
};

// The description of one item sent for AI advice.
struct AIRequest {
  std::string name;
  std::string kind;
  std::string ext;  // empty for projects and folders
  int64_t size = 0;
  std::string modified;   // local date, "2025-03-09"
  std::string firstSeen;  // local date
  std::string folder;     // as shown to people: "~/Downloads"
  std::string root;
  int64_t duplicates = 0;
  std::optional<ProjectInfo> project;
  std::string snippet;  // left out when empty
  std::string os;
  std::string ruleSuggestion;  // "file Documents — reason"; empty when there is none
};

// The body of an AI request, keys in their fixed order.
nlohmann::ordered_json ToJSON(const AIRequest& r);

class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // The newest program version the service announces; needs no device token.
  virtual Result<std::string> LatestVersion(std::stop_token stop) = 0;
  // Asks for a link request for this computer, named `deviceName`; needs no device token.
  virtual Result<LinkStart> StartLink(std::stop_token stop, const std::string& deviceName) = 0;
  // Asks once whether the link request was decided; needs no device token. The call ends after
  // `limit` at the latest.
  virtual Result<LinkResult> PollLink(std::stop_token stop, const std::string& deviceCode,
                                      std::chrono::milliseconds limit) = 0;
  // A pairing link for a phone.
  virtual Result<PairLink> PairCode(std::stop_token stop) = 0;
  // Tells the service to forget this computer's device token.
  virtual Result<void> Unlink(std::stop_token stop) = 0;
  // Sends the changed ledger rows (none: null) and the current totals.
  virtual Result<void> Report(std::stop_token stop, const std::vector<DailyRow>& rows,
                              const Totals& totals) = 0;
  // Asks the service to remind the phone of new files.
  virtual Result<void> Nudge(std::stop_token stop, int64_t newCount, int64_t pending) = 0;
  // AI advice on one item; the suggestion's source is always "ai". The call ends after `limit`
  // at the latest.
  virtual Result<Suggestion> AISuggest(std::stop_token stop, const AIRequest& request,
                                       std::chrono::milliseconds limit) = 0;
};

}  // namespace brevanto
