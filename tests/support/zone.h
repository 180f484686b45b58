// The local time zone of a test. On Linux the process changes its zone while it runs (TZ and
// tzset). A Windows process cannot: under Wine a test that needs a zone runs again in a child
// process started with TZ=Area/City, and its result is the child's; on a Windows PC, whose zone
// is a system setting, such a test is skipped.
#pragma once

#include <optional>
#include <string>

namespace brevanto::testkit {

// While it lives, `zone` (an IANA name such as "Europe/Berlin") is the local time zone of the work
// the test does when Here() holds. When it does not, the current test ran in a child process
// started in the zone, whose outcome is already this test's, and the caller returns:
//
//   const testkit::TimeZoneScope zone("Europe/Berlin");
//   if (!zone.Here()) return;
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone);
  ~TimeZoneScope();
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

  bool Here() const { return here_; }

 private:
  bool here_ = false;
  std::optional<std::string> old_;
};

// Runs `body` with `zone` as the local time zone (in a child process on Windows, see above).
template <class F>
void InZone(const char* zone, F&& body) {
  const TimeZoneScope scope(zone);
  if (scope.Here()) body();
}

// The zone for the life of the object, for a fixture whose every test needs one zone. On Linux it
// sets the zone; on Windows it checks that the process started in it (tests/CMakeLists.txt gives
// such a test program TZ there) and fails the test when it did not.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace brevanto::testkit
