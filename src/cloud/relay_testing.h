// What tests reach of a Relay beyond its public face: how it starts its request threads, so a
// test can find the system out of threads. The program itself never includes this header.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "cloud/relay.h"

namespace brevanto {

class RelayTesting {
 public:
  // Starts the relay's request threads with `start` (which throws std::system_error when it has
  // no thread to give) instead of std::jthread's constructor.
  static void SetStartThread(Relay& relay,
                             std::function<std::jthread(std::function<void()> body)> start) {
    std::lock_guard lock(relay.tasksMu_);
    relay.startThread_ = std::move(start);
  }
};

}  // namespace brevanto
