// The desktop API under "/local/", for the dashboard on this computer. The router mounts it
// behind localOnly, so these handlers see only local callers.
#pragma once

#include <functional>
#include <string>

#include "web/http.h"

namespace brevanto::web {

struct LocalDeps {
  std::string version;                // the program version the ping reports
  std::function<void()> requestQuit;  // ends the process's wait; called from a timer thread
};

// "GET /local/ping": {"app":"brevanto","version":VERSION}, which a second start uses to find
// this copy.
Response localPing(const std::string& version);

// The desktop API's routes. The returned handler owns the delayed-quit timer: destroying the
// handler cancels a quit still pending and joins its thread.
Handler localMux(LocalDeps deps);

}  // namespace brevanto::web
