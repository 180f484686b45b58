// The phone API under "/api/": the greeting, status, the card queue, previews, decisions, undo
// and the Bin. Reached through the router's pairing guard or straight from the relay; the
// handlers never look at the caller.
//
// Every handler may run on any thread, concurrently with the others and with a scan.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/agent.h"
#include "core/records.h"
#include "web/http.h"

namespace brevanto::web {

// The route table. The agent must outlive the handler.
Handler PhoneMux(Agent& agent);

// "image", "text" or "none": what the phone can show of an item.
std::string PreviewKind(const Item& item);
// Extensions whose files are shown as text.
bool IsTextLike(const std::string& ext);

// The item as the phone sees it: no path, no fingerprint.
nlohmann::ordered_json ItemJSON(const Item& item);

// The status record, also used by the dashboard.
Result<nlohmann::ordered_json> StatusJSON(Agent& agent);

// The computer's name for people: the host name without a final ".local".
std::string DeviceName();

}  // namespace brevanto::web
