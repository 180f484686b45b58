// Shared by the phone API's read and write routes.
#pragma once

#include <optional>
#include <string_view>

#include "web/http.h"
#include "web/phone_api.h"

namespace brevanto::web {

// Completes an item before it is sent: name, folder, ext, preview, and the rule suggestion made
// with its duplicate siblings.
void decorate(const PhoneDeps& deps, Item& item, TimePoint now);

// The item named by the "{id}" path value, with name and ext; on failure the answer to send.
std::optional<Item> itemFromPath(const PhoneDeps& deps, const Request& req, Response& failure);

// The answer to an error, with the status StatusFor gives it. An internal failure is logged
// ("AREA: TEXT") and told as "FAILED: TEXT" (as in "couldn't read the cards: disk I/O error"),
// since its own text comes from the database or the disk and says nothing of what was asked;
// every other error is told in its own words.
Response ErrorAnswer(const Error& e, std::string_view area, std::string_view failed);

// The write routes: read the request, ask the Sorter, turn its answer into a status.
Response apiDecide(const PhoneDeps& deps, const Request& req);
Response apiUndo(const PhoneDeps& deps, const Request& req);
Response apiBin(const PhoneDeps& deps, const Request& req);
Response apiBinRestore(const PhoneDeps& deps, const Request& req);
Response apiBinEmpty(const PhoneDeps& deps, const Request& req);

// A look inside a folder or project card: its largest and newest entries, names only.
Response apiContents(const PhoneDeps& deps, const Request& req);

}  // namespace brevanto::web
