/*
 * Opens the store in the data folder and builds the agent around it; Run then only holds its
 * thread until stop is requested, and Close closes the store.
 */
#include "core/agent.h"

#include <condition_variable>
#include <mutex>

namespace brevanto {

Agent::Agent(std::shared_ptr<Config> cfg, std::unique_ptr<Store> store, std::string version)
    : version_(std::move(version)), cfg_(std::move(cfg)), store_(std::move(store)) {}

Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<Config> cfg, std::string version) {
  auto store = OpenStore(cfg->Snapshot().dataDir / "state.db");
  if (!store) return tl::unexpected(store.error());
  return std::unique_ptr<Agent>(new Agent(std::move(cfg), std::move(*store), std::move(version)));
}

void Agent::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only the stop request ends the wait.
  cv.wait(lock, stop, [] { return false; });
}

Result<void> Agent::Close() { return store_->Close(); }

}  // namespace brevanto
