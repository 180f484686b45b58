// A running agent with its HTTP server on a loopback port, over a temporary home of loose files,
// for the benchmarks that load the server. Everything is removed when it goes out of scope.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/result.h"
#include "web/server.h"

namespace brevanto::bench {

class Site {
 public:
  // Makes the home (items files), scans it once and starts serving on 127.0.0.1.
  static Result<std::unique_ptr<Site>> Start(int items);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  int Port() const { return server_->Port(); }
  Agent& agent() { return *agent_; }
  const std::filesystem::path& Tmp() const { return tmp_; }
  double ScanSeconds() const { return scanSeconds_; }
  // Stops serving (waiting up to 3 s for requests in flight); the agent stays open.
  void StopServing();

 private:
  Site() = default;
  std::filesystem::path tmp_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<web::Server> server_;
  double scanSeconds_ = 0;
};

}  // namespace brevanto::bench
