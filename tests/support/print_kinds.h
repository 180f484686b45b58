// Lets gtest show kinds, statuses, outcomes and decisions by their texts in failure messages.
#pragma once

#include <ostream>

#include "model/kinds.h"

namespace brevanto {

inline void PrintTo(Kind v, std::ostream* os) { *os << ToString(v); }
inline void PrintTo(Status v, std::ostream* os) { *os << ToString(v); }
inline void PrintTo(Outcome v, std::ostream* os) { *os << ToString(v); }
inline void PrintTo(Decision v, std::ostream* os) { *os << ToString(v); }

}  // namespace brevanto
