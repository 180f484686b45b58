// How large a test that makes many files or commits makes its world on this system. Creating,
// examining and reading a file, and committing a transaction, cost fifteen to fifty times as much
// under Wine as on Linux, so a test whose size only serves to make something take a while, or to
// try many random sequences, gives a smaller size for Windows that still shows what it shows.
#pragma once

namespace brevanto::testkit {

inline constexpr int SizeForThisSystem(int onLinux, int onWindows) {
#ifdef _WIN32
  (void)onLinux;
  return onWindows;
#else
  (void)onWindows;
  return onLinux;
#endif
}

}  // namespace brevanto::testkit
