// The test images that the render workers of test binaries (render_worker_main.cpp) act on.
#pragma once

#include <string_view>

namespace brevanto::testkit {

// A file that starts with this and then "abort", "hang" or "escape" makes the worker abort, spin
// until it is ended, or try to open a file, create one, open a socket and start a process and
// look for HOME in its environment (and answer with an error that says what each attempt gave);
// "allocate" makes it ask for 3 GiB and answer "allocated" or "refused".
inline constexpr std::string_view kTestImage = "BREVANTO-TEST-IMAGE:";

}  // namespace brevanto::testkit
