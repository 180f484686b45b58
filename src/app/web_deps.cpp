#include "app/web_deps.h"

#include <stop_token>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent.h"

namespace brevanto {

web::PhoneDeps PhoneDepsOf(Agent& agent) {
  return web::PhoneDeps{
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

web::LocalDeps LocalDepsOf(Agent& agent) {
  return web::LocalDeps{
      .version = agent.Version(),
      .requestQuit = [&agent] { agent.requestQuit(); },
      .cfg = agent.SharedCfg(),
      .shell = &agent.Shell(),
      .status = [phone = PhoneDepsOf(agent)] { return web::StatusJSON(phone); },
      .link = [&agent] { return agent.Link(); },
      .latest = [&agent] { return agent.Latest(); },
      .rescan = [&agent] { agent.ScanInBackground(); },
      .startLink = [&agent](std::stop_token stop) { return agent.StartLink(stop); },
      .unlink = [&agent](std::stop_token stop) { agent.Unlink(stop); },
      .forgetLink = [&agent] { agent.forgetLink(); },
      .pairCode = [&agent](std::stop_token stop) -> Result<PairLink> {
        if (!agent.Cloud()) return Fail("no cloud service");
        return agent.Cloud()->PairCode(stop);
      },
      .setRelaunchPath = [&agent](std::string path) { agent.SetRelaunchPath(std::move(path)); },
  };
}

}  // namespace brevanto
