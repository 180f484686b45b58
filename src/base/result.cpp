/*
 * Joins a caller's context and an errno value's message into an Error coded Internal.
 */
#include "base/result.h"

#include <cstring>
#include <system_error>

namespace brevanto {

Error FromErrno(int err, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += std::generic_category().message(err);
  return Error{Errc::Internal, std::move(text)};
}

}  // namespace brevanto
