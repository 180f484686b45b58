// Shell operations: pages in the browser, folders in the file manager, desktop notifications.
// Programs are started with an argument list, never through a command line that outside text
// could change. Each call starts its own process and holds no shared state, so calls may run
// concurrently. Tests substitute a fake that records the calls.
#pragma once

#include <chrono>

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
  // Shows a desktop notification; waits for the notifier to hand it over, for as long as the
  // shell was given at most. A notifier that takes longer (its desktop service does not answer)
  // is ended, and the call fails with "NOTIFIER: did not finish within N seconds".
  virtual Result<void> Notify(const std::string& title, const std::string& message) = 0;
};

// How long a notification may take to be handed over.
inline constexpr std::chrono::milliseconds kNotifyWait{15000};

// The shell of the desktop this process runs on.
std::shared_ptr<Shell> SystemShell(std::chrono::milliseconds notifyWait = kNotifyWait);

}  // namespace brevanto::platform
