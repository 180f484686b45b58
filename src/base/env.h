// The process environment.
#pragma once

#include <string>

namespace brevanto {

// The value of the environment variable `name`; empty when it is not set.
std::string EnvText(const char* name);

}  // namespace brevanto
