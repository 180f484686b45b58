// Shell operations: pages in the browser, folders in the file manager, desktop notifications.
// Programs are started with an argument list, never through a command line that outside text
// could change. Each call starts its own process and holds no shared state, so calls may run
// concurrently. Tests substitute a fake that records the calls.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace brevanto::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens a web page in the user's browser; does not wait for the browser.
  virtual Result<void> OpenURL(const std::string& url) = 0;
  // Shows a folder in the file manager; for a file, the folder that holds it.
  virtual Result<void> Reveal(const std::string& path) = 0;
  // Shows a desktop notification; waits for the notifier to hand it over.
  virtual Result<void> Notify(const std::string& title, const std::string& message) = 0;
};

// The shell of the desktop this process runs on.
std::shared_ptr<Shell> SystemShell();

}  // namespace brevanto::platform
