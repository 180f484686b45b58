// The phone API under "/api/": the greeting, status, the card queue, previews, a look inside
// folder cards, decisions, undo and the Bin. Reached through the router's pairing guard or
// straight from the relay; the handlers never look at the caller.
//
// Every handler may run on any thread, concurrently with the others and with a scan.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "cloud/cloud_api.h"
#include "config/config.h"
#include "files/mover.h"
#include "model/progress.h"
#include "model/records.h"
#include "previews/thumbnails.h"
#include "sorting/sorter.h"
#include "store/store.h"
#include "web/http.h"

namespace brevanto::web {

// What the phone routes use. The referenced parts must outlive the route table.
struct PhoneDeps {
  Store& store;
  Sorter& sorter;
  const Mover& mover;  // tells the destinations the program will file into
  Thumbs& thumbs;
  std::shared_ptr<Config> cfg;
  const Progress& progress;
  Clock now;
  std::string version;
  std::function<void()> rescan;          // starts a scan in the background and returns at once
  std::shared_ptr<CloudAPI> cloud;       // AI advice; none without it
  std::function<bool()> relayConnected;  // the relay's tunnel is up; none: never
};

// The route table. Built once; the server's router and the relay are handed the same one.
Handler phoneMux(PhoneDeps deps);

// "image", "text" or "none": what the phone can show of an item.
std::string PreviewKind(const Item& item);
// Extensions whose files are shown as text.
bool IsTextLike(const std::string& ext);

// The item as the phone sees it: no path, no fingerprint.
nlohmann::ordered_json ItemJSON(const Item& item);

// The status record, also used by the dashboard.
Result<nlohmann::ordered_json> StatusJSON(const PhoneDeps& deps);

// The computer's name for people: the host name without a final ".local".
std::string DeviceName();

}  // namespace brevanto::web
