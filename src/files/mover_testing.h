// What tests reach of a Mover beyond its public face: hooks at the moments they race a move or
// end the process in the middle of one. The program itself never includes this header.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "files/mover.h"

namespace brevanto {

class MoverTesting {
 public:
  // Runs `hook` with the chosen free name just before each move lands, under the mover's lock,
  // once the move's record is written (for filing, after the destination folder was checked), so
  // a test can put a file at that name or a link in the folder's place, or end the process.
  static void SetBeforeMove(Mover& mover, std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(mover.mu_);
    mover.beforeMove_ = std::move(hook);
  }

  // Runs `hook` once an entry has moved (restores too), with Moved before the move log has the
  // record and Logged after it, while the move's own record still stands.
  static void SetAfterMove(Mover& mover, std::function<void(MoveStage)> hook) {
    std::lock_guard lock(mover.mu_);
    mover.afterMove_ = std::move(hook);
  }
};

}  // namespace brevanto
