// URL path cleaning: the clean form is rooted, has no empty, "." or ".." elements, and cleaning
// it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string clean = brevanto::web::CleanPath(path);
  if (clean.empty() || clean.front() != '/') abort();
  if (clean.find("//") != std::string::npos) abort();
  const std::string wrapped = clean + "/";
  if (wrapped.find("/./") != std::string::npos || wrapped.find("/../") != std::string::npos) {
    abort();
  }
  if (brevanto::web::CleanPath(clean) != clean) abort();
  return 0;
}
