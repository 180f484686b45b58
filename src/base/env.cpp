#include "base/env.h"

#include <cstdlib>

namespace brevanto {

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace brevanto
