/*
 * Gathers an Agent's parts into the PhoneDeps that the phone routes take; now, rescan and
 * relayConnected hold a reference to the agent, so it must outlive them.
 */
#include "agent/agent.h"
#include "web/phone_api.h"

namespace brevanto::web {

PhoneDeps PhoneDepsOf(Agent& agent) {
  return PhoneDeps{
      .store = agent.Db(),
      .sorter = agent.Sorting(),
      .mover = agent.Files(),
      .thumbs = agent.Thumbnails(),
      .cfg = agent.SharedCfg(),
      .progress = agent.ScanProgress(),
      .now = [&agent] { return agent.Now(); },
      .version = agent.Version(),
      .rescan = [&agent] { agent.ScanInBackground(); },
      .cloud = agent.Cloud(),
      .relayConnected = [&agent] { return agent.RelayConnected(); },
  };
}

}  // namespace brevanto::web
