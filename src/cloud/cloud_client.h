// CloudClient: the cloud service's REST API over HTTPS, through libcurl.
//
// Every call is one exchange: JSON to a path under "/api/v1/" of the configured base URL, read
// from a fresh snapshot of the configuration, so a base URL or token changed a moment ago is used
// at once. Each exchange is limited to 40 seconds overall (connection, redirects and the answer),
// reads at most 1 MiB of the answer, takes proxies from the environment (http_proxy, https_proxy,
// no_proxy) and verifies the service's certificate. Connections are kept alive and shared between
// exchanges and threads. A stop request ends an exchange under way at once.
//
// Answers are read leniently: missing fields keep their zero values and unknown ones are ignored;
// a field of the wrong type, an answer that is not JSON, or one cut at the 1 MiB limit is an
// error. An error status becomes Errc::Service with the service's "error" text, or the status's
// reason phrase when it gives none; 401 to a call that carried the device token is
// Errc::DeviceNotAuthorised.
//
// curl_global_init must have run before the first client is made (main does it).
#pragma once

#include <memory>
#include <string>

#include "cloud/cloud_api.h"
#include "config/config.h"

namespace brevanto {

// The standard reason phrase of an HTTP status ("Bad Gateway" for 502); empty for a status
// without one.
std::string_view StatusText(int status);

// A failed exchange with the cloud service as a sentence for the dashboard: the service's own
// message when it gave one, else what the person can do about it. Never the transfer's details,
// which belong in the log.
std::string CloudErrorText(const Error& e);

class CloudClient final : public CloudAPI {
 public:
  CloudClient(std::shared_ptr<Config> cfg, std::string version);
  ~CloudClient() override;
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  Result<std::string> LatestVersion(std::stop_token stop) override;
  Result<LinkStart> StartLink(std::stop_token stop, const std::string& deviceName) override;
  Result<LinkResult> PollLink(std::stop_token stop, const std::string& deviceCode,
                              std::chrono::milliseconds limit) override;
  Result<PairLink> PairCode(std::stop_token stop) override;
  Result<void> Unlink(std::stop_token stop) override;
  Result<void> Report(std::stop_token stop, const std::vector<DailyRow>& rows,
                      const Totals& totals) override;
  Result<void> Nudge(std::stop_token stop, int64_t newCount, int64_t pending) override;
  Result<Suggestion> AISuggest(std::stop_token stop, const AIRequest& request,
                               std::chrono::milliseconds limit) override;

  struct Exchange;  // one call's request and answer
  class Pool;       // the connections shared between calls

 private:
  // The one exchange every call goes through. On success `answer` holds the answer's body (at
  // most 1 MiB); an error status, the token rules and transport failures become errors.
  Result<void> exchange(Exchange& x);

  std::shared_ptr<Config> cfg_;
  const std::string version_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace brevanto
