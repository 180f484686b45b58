// What tests reach of a PixelBudget beyond its public face: a limit of their choosing, so a few
// small images can fill it. The program itself never includes this header.
#pragma once

#include <cstdint>
#include <mutex>

#include "previews/render.h"

namespace brevanto {

class PixelBudgetTesting {
 public:
  // Changes the limit and forgets the peak; renders waiting for their share look again.
  static void SetLimit(PixelBudget& budget, int64_t limit) {
    {
      std::lock_guard lock(budget.mu_);
      budget.limit_ = limit;
      budget.peak_ = budget.inUse_;
    }
    budget.freed_.notify_all();
  }
};

}  // namespace brevanto
