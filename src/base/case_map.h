// Unicode case mapping from tables made from the Unicode Character Database, so that every system
// maps letters the same way, whatever its C library or locale knows. Safe from any thread.
#pragma once

namespace brevanto {

// The simple case fold of one code point (Unicode's CaseFolding, statuses C and S: one code point
// to one); code points without one are returned unchanged.
char32_t SimpleFold(char32_t r);

// The simple lower-case mapping of one code point; code points without one are returned
// unchanged.
char32_t SimpleLower(char32_t r);

}  // namespace brevanto
