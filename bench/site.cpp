#include "bench/site.h"

#include <stdlib.h>

#include <chrono>

#include "app/web_deps.h"
#include "bench/bench.h"
#include "config/config.h"
#include "platform/platform.h"
#include "web/desktop_api.h"
#include "web/phone_api.h"
#include "web/routes.h"

namespace brevanto::bench {

namespace fs = std::filesystem;

Result<std::unique_ptr<Site>> Site::Start(int items) {
  std::unique_ptr<Site> site(new Site());
  std::string tmpl = (fs::temp_directory_path() / "brevanto-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("cannot make a temporary folder");
  site->tmp_ = tmpl;
  const fs::path home = site->tmp_ / "home";
  if (!MakeLooseHome(home, items)) return Fail("cannot make the home");
  std::error_code ec;
  fs::create_directories(site->tmp_ / "data", ec);
  auto loaded = LoadConfig(site->tmp_ / "data", home);
  if (!loaded) return tl::unexpected(loaded.error());
  std::shared_ptr<Config> cfg = *loaded;
  auto built = Agent::New(cfg, "bench");
  if (!built) return tl::unexpected(built.error());
  site->agent_ = std::move(*built);
  const auto scanStart = std::chrono::steady_clock::now();
  site->agent_->Scan();
  site->scanSeconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - scanStart).count();

  web::Server::Options options;
  options.admit = web::BuildAdmission(cfg);
  site->server_ =
      std::make_unique<web::Server>(web::BuildRouter(cfg, web::phoneMux(PhoneDepsOf(*site->agent_)),
                                                     web::localMux({"bench", [] {}})),
                                    options);
  auto listener = platform::ListenTCP4(0);
  if (!listener) return tl::unexpected(listener.error());
  if (auto started = site->server_->Start(std::move(*listener)); !started) {
    return tl::unexpected(started.error());
  }
  return site;
}

void Site::StopServing() {
  if (server_) (void)server_->Shutdown(std::chrono::seconds(3));
}

Site::~Site() {
  StopServing();
  server_.reset();
  if (agent_) (void)agent_->Close();
  agent_.reset();
  std::error_code ec;
  if (!tmp_.empty()) fs::remove_all(tmp_, ec);
}

}  // namespace brevanto::bench
