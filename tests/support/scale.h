// How large a test that makes many files or commits makes its world on this system. Creating a
// file and committing a transaction cost about fifteen times as much under Wine as on Linux (and
// several times as much on Windows), so a test whose size only serves to make something take a
// while gives a smaller size for Windows, one that still shows what it shows there.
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
