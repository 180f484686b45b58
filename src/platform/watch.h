// Change notification for a set of folders. Each folder is watched by itself: a change to an
// entry directly inside it (made, removed, renamed, written, its times or mode changed) is told,
// one in a folder below it is not, so watching costs one watch per listed folder however large
// the trees below are. Only that something changed is told, not what: the caller looks itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace brevanto::platform {

class FolderWatch {
 public:
  // Opens the system's notification channel; an error when the system gives out no more.
  static Result<std::unique_ptr<FolderWatch>> Open();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  struct Watched {
    size_t count = 0;           // folders watched now
    bool limitReached = false;  // the system refused more watches; the folders after are not
  };
  // Watches exactly `folders` from now on: new ones are added, those no longer listed are let go.
  // A folder that cannot be watched (gone, not a folder, not readable) is left out. Safe to call
  // while another thread waits in Wait.
  Watched Set(const std::vector<std::string>& folders);

  // Waits up to `timeout` for changes in the watched folders, or until stop is requested. True
  // when something changed; every change that was waiting is taken in, so one burst of changes
  // is one true. One thread waits at a time.
  bool Wait(std::stop_token stop, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto::platform
