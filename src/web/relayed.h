// The phone route table as the relay's handler: a relayed request becomes a plain Request (the
// target split into path and query as the server splits it, the remote address "relay:0") and
// goes straight to the routes, past the router's guards; a file answer is read into the body
// (413 for a file of kFullImageLimit or more).
#pragma once

#include "cloud/relay.h"
#include "web/http.h"

namespace brevanto::web {

// What the handler throws is passed on, for the relay to log and answer 500.
RelayHandler RelayedPhoneAPI(Handler phone);

}  // namespace brevanto::web
