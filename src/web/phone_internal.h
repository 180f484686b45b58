// Shared by the phone API's read and write routes.
#pragma once

#include <optional>

#include "core/agent.h"
#include "web/http.h"

namespace brevanto::web {

// Completes an item before it is sent: name, folder, ext, preview, and the rule suggestion made
// with its duplicate siblings.
void decorate(Agent& agent, Item& item, TimePoint now);

// The item named by the "{id}" path value, with name and ext; on failure the answer to send.
std::optional<Item> itemFromPath(Agent& agent, const Request& req, Response& failure);

// The write routes.
Response apiDecide(Agent& agent, const Request& req);
Response apiUndo(Agent& agent, const Request& req);
Response apiBin(Agent& agent, const Request& req);
Response apiBinRestore(Agent& agent, const Request& req);
Response apiBinEmpty(Agent& agent, const Request& req);

}  // namespace brevanto::web
