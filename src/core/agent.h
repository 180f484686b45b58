// Agent: the one central record of the running program. It owns the configuration (shared), the
// store and the background work, and is built once by main after the listener is bound.
//
// New builds everything and starts nothing; Run blocks until its stop token is triggered.
// RequestQuit may be called from any thread, any number of times.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/event.h"
#include "core/guarded.h"
#include "core/result.h"
#include "store/store.h"

namespace brevanto {

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> New(std::shared_ptr<Config> cfg, std::string version);

  // Runs the background work until stop is requested.
  void Run(std::stop_token stop);

  // Asks the process to quit: sets the quit event that main waits on.
  void RequestQuit() { quit_.Set(); }
  const Event& Quit() const { return quit_; }

  // Executable to start after shutdown; empty when none.
  std::string RelaunchPath() const { return relaunchPath_.Copy(); }
  void SetRelaunchPath(std::string path) {
    relaunchPath_.With([&](std::string& p) { p = std::move(path); });
  }

  // Closes the database.
  Result<void> Close();

  const std::string& Version() const { return version_; }
  Config& Cfg() { return *cfg_; }
  Store& Db() { return *store_; }

 private:
  Agent(std::shared_ptr<Config> cfg, std::unique_ptr<Store> store, std::string version);

  const std::string version_;
  std::shared_ptr<Config> cfg_;   // depends-on: nothing
  std::unique_ptr<Store> store_;  // depends-on: cfg_ (its data folder)
  Event quit_;
  Guarded<std::string> relaunchPath_;
  Clock now_ = SystemClock();
};

}  // namespace brevanto
