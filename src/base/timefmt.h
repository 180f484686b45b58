// Times written for logs and people.
#pragma once

#include <cstdint>
#include <string>

namespace brevanto {

// A duration in the usual short notation: "0s", "850ms", "4.2s", "1m2.345s", "1h0m0s".
std::string FormatDuration(int64_t milliseconds);

}  // namespace brevanto
