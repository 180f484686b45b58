// What the agent's background loop asks of the cloud service. The REST client implements it;
// tests use a fake. Calls carry a stop token so shutdown cancels a slow exchange.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace brevanto {

class CloudAPI {
 public:
  virtual ~CloudAPI() = default;
  // The newest program version the service announces; needs no credential.
  virtual Result<std::string> LatestVersion(std::stop_token stop) = 0;
  // Sends the changed ledger rows and the totals. Errc::NotLinked without a device credential,
  // Errc::DeviceNotAuthorised when the service no longer accepts it.
  virtual Result<void> Report(std::stop_token stop, const std::vector<DailyRow>& rows,
                              const Totals& totals) = 0;
  // Asks the service to remind the phone of new files.
  virtual Result<void> Nudge(std::stop_token stop, int64_t newCount, int64_t pending) = 0;
  // Tells the service to forget this computer's device credential.
  virtual Result<void> Unlink(std::stop_token stop) = 0;
};

}  // namespace brevanto
