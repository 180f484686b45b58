// The one handler that the HTTP server serves: pages, static mounts, the manifest, the favicon
// and the two APIs, behind their guards and with the security headers on every answer.
#pragma once

#include <memory>

#include "config/config.h"
#include "web/http.h"

namespace brevanto::web {

// phoneAPI serves "/api/" for local and paired callers; localAPI serves "/local/" for local
// callers. Both see the path unchanged. The result may be called from any number of threads.
Handler BuildRouter(const std::shared_ptr<Config>& cfg, Handler phoneAPI, Handler localAPI);

// The same guards as the router's, for the server to apply from the headers alone, before it
// reads a body: "/api/" for local and paired callers, "/local/" and "/desk/" for local ones, and
// every other path refused to another account of this computer. It also tells the server whether
// the caller showed the pairing cookie and whether the route reads a body at all (only "/api/"
// and "/local/" do).
Admission BuildAdmission(std::shared_ptr<Config> cfg);

// "GET /manifest.webmanifest": the web app manifest of the phone app.
Response ServeManifest(const Request& req);

// "GET /{$}": the dashboard for a local caller, a redirect to the phone page for anyone else.
Response ServeRoot(const Request& req);

// An API that has no routes yet: 404 {"error":"not found"} for everything.
Response NotFoundAPI(const Request& req);

}  // namespace brevanto::web
