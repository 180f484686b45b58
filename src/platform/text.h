// Unicode case mapping from the system's tables, independent of the process locale.
#pragma once

namespace brevanto::platform {

// The simple lower-case mapping of one Unicode code point; code points without one are returned
// unchanged.
char32_t LowerRune(char32_t r);

}  // namespace brevanto::platform
