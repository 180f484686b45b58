#include "web/routes.h"

#include "base/json.h"
#include "web/assets.h"
#include "web/guards.h"
#include "web/json_io.h"
#include "web/router.h"

namespace brevanto::web {

Response ServeManifest(const Request&) {
  const nlohmann::json manifest = {
      {"name", "Brevanto"},
      {"short_name", "Brevanto"},
      {"start_url", "/m"},
      {"scope", "/m"},
      {"display", "standalone"},
      {"background_color", "#0F0C1F"},
      {"theme_color", "#6C4CF5"},
      {"icons", nlohmann::json::array({
                    {{"src", "/shared/icon-192.png"}, {"sizes", "192x192"}, {"type", "image/png"}},
                    {{"src", "/shared/icon-512.png"}, {"sizes", "512x512"}, {"type", "image/png"}},
                })},
  };
  Response r;
  r.headers.Set("Content-Type", "application/manifest+json");
  r.body = WriteJSON(manifest) + "\n";
  return r;
}

Response ServeRoot(const Request& req) {
  if (isLocal(req)) return serveFile(Tree::Desktop, "index.html");
  return Redirect(302, "/m");
}

Response NotFoundAPI(const Request&) { return jsonErr(404, "not found"); }

Handler BuildRouter(const std::shared_ptr<Config>& cfg, Handler phoneAPI, Handler localAPI) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /assets/", ServeTree(Tree::Phone, "/assets/"));
  router->Handle("GET /shared/", ServeTree(Tree::Shared, "/shared/"));
  router->Handle("GET /desk/", localOnly(ServeTree(Tree::Desktop, "/desk/")));
  router->Handle("GET /{$}", ServeRoot);
  router->Handle("GET /m", [cfg](const Request& req) { return servePhone(*cfg, req); });
  router->Handle("GET /manifest.webmanifest", ServeManifest);
  router->Handle("GET /favicon.ico",
                 [](const Request&) { return Redirect(301, "/shared/logo.svg"); });
  router->Handle("/api/", lanOrLocal(cfg, std::move(phoneAPI)));
  router->Handle("/local/", localOnly(std::move(localAPI)));
  return securityHeaders([router](const Request& req) { return router->Serve(req); });
}

Admission BuildAdmission(std::shared_ptr<Config> cfg) {
  return [cfg = std::move(cfg)](const Request& req) {
    const std::string path = CleanPath(req.path);
    const bool api = path.starts_with("/api/");
    const bool local = path.starts_with("/local/");
    Admitted admitted;
    if (api) {
      admitted.refusal = CheckLANOrLocal(*cfg, req);
    } else if (local || path.starts_with("/desk/")) {
      admitted.refusal = CheckLocal(req);
    } else {
      admitted.refusal = CheckAccount(req);
    }
    if (admitted.refusal) AddSecurityHeaders(*admitted.refusal);
    admitted.paired = !admitted.refusal && req.Cookie(kPairingCookie) && lanAuthed(*cfg, req);
    // Only the two APIs read bodies; pages, files and redirects answer from the headers alone.
    admitted.takesBody = api || local;
    return admitted;
  };
}

}  // namespace brevanto::web
