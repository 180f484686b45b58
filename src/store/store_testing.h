// What tests and benchmarks reach of a Store beyond its public face: its connections, to look at
// the database or change it behind the store's back. The program itself never includes this
// header.
#pragma once

#include "store/sqlite.h"
#include "store/store.h"

namespace brevanto {

class StoreTesting {
 public:
  // The store's pool of connections. Handing it out drops the cached status figures, since the
  // caller may write through it.
  static sql::Pool& Pool(Store& store) {
    store.invalidate();
    return *store.pool_;
  }
};

}  // namespace brevanto
