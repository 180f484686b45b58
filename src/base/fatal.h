// The end of the process for what cannot go on: a bug that escaped a thread's body, or a start
// that cannot succeed.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace brevanto {

// Logs "fatal: TEXT", flushes the log, writes "brevanto: TEXT" to standard error and ends the
// process with status 1.
[[noreturn]] void fatal(std::string_view text);

// Runs the body of a thread the program owns; anything that escapes it is a bug, reported
// through fatal with the thread's name rather than ending the process silently.
template <class F>
void GuardThread(std::string_view name, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    fatal(std::string(name) + ": " + e.what());
  } catch (...) {
    fatal(std::string(name) + ": unknown exception");
  }
}

}  // namespace brevanto
