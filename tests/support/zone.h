// The local time zone of a test. On Linux the process changes its zone while it runs (TZ and
// tzset). A Windows process keeps the zone it started with, so there a test that needs a zone
// runs again in a child process started with TZ=Area/City, and its result is the child's.
#pragma once

#include <optional>
#include <string>

namespace brevanto::testkit {

// How the caller of InZone goes on.
enum class ZoneRun {
  Here,       // this process now keeps the zone: run the work here
  Elsewhere,  // the work ran (or runs) in another process; skip it here
};

// Makes `zone` (an IANA name such as "Europe/Berlin") the local time zone of this process, or
// runs the current test in a child process that starts in it and reports its outcome.
ZoneRun EnterZone(const char* zone);
// Gives back the zone this process had before EnterZone answered Here.
void LeaveZone();

// Runs `body` with `zone` as the local time zone.
template <class F>
void InZone(const char* zone, F&& body) {
  if (EnterZone(zone) != ZoneRun::Here) return;
  struct Leave {
    ~Leave() { LeaveZone(); }
  } leave;
  body();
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
