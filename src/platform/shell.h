// Shell operations: pages in the browser. Programs are started with an argument list, never
// through a command line that outside text could change.
#pragma once

#include <string>

#include "core/result.h"

namespace brevanto::platform {

// Opens a web page in the user's browser; does not wait for the browser.
Result<void> OpenURL(const std::string& url);

}  // namespace brevanto::platform
