// A request body read as JSON: never a crash, and only the first 64 KiB matter.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brevanto::web::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  const auto whole = brevanto::web::readJSON(req);
  req.body += std::string(70000, ' ');  // what follows the first 64 KiB changes nothing
  const auto padded = brevanto::web::readJSON(req);
  if (whole.has_value() != padded.has_value() && size >= brevanto::web::kMaxJSONBody) abort();
  if (whole && padded && *whole != *padded) abort();
  return 0;
}
