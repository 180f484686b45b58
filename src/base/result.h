// Errors are values: expected failures travel as Result<T>; exceptions are reserved for bugs.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace brevanto {

// Codes that callers compare. People and logs read the text.
enum class Errc {
  Internal = 1,
  NotFound,
  AlreadyDecided,
  UnknownDeck,
  NotLinked,
  DeviceNotAuthorised,
  NoPreview,
  MalformedFrame,
  BadDestination,
  OutOfScope,
  Gone,
  NoDestination,
  UnknownAction,
  Service,   // the cloud service answered with an error status
  Conflict,  // something else stands where the operation must go, or is not what it expects
  BadInput,  // a request that cannot be read or carried out as asked
};

struct Error {
  Errc code = Errc::Internal;
  std::string text;
  // Errc::Service only: the status the service answered and its own message, which the phone is
  // shown as it is (the text reads "cloud STATUS: MESSAGE").
  int status = 0;
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error{Errc::Internal, std::move(text)});
}

inline tl::unexpected<Error> Fail(Errc code, std::string text) {
  return tl::unexpected<Error>(Error{code, std::move(text)});
}

// Puts context in front of an error's text, as in "migrate: disk I/O error", and keeps the rest:
// its code, and a service's status and message.
inline Error Wrap(std::string_view context, const Error& e) {
  Error wrapped = e;
  wrapped.text = std::string(context) + ": " + e.text;
  return wrapped;
}

inline tl::unexpected<Error> FailWrapped(std::string_view context, const Error& e) {
  return tl::unexpected<Error>(Wrap(context, e));
}

// The error text of an errno value with its context: "open /x/config.json: Permission denied".
Error FromErrno(int err, std::string_view context);

}  // namespace brevanto
