#include "support/zone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brevanto::testkit {
namespace {

#ifdef _WIN32
// Set in a child started for one zone, so that only the work for that zone runs there.
constexpr const char* kChildZone = "BREVANTO_TEST_ZONE";
#else
void applyZone() { ::tzset(); }
#endif

}  // namespace

#ifdef _WIN32

TimeZoneScope::TimeZoneScope(const char* zone) {
  if (const auto mine = GetEnv(kChildZone)) {
    here_ = *mine == zone;
    return;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    ADD_FAILURE() << "A time zone can be set only inside a test.";
    return;
  }
  auto env = Environment();
  env["TZ"] = zone;
  env[kChildZone] = zone;
  TempDir out;
  Child child(U8Text(ThisProgram()),
              {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, env,
              out.Path(), out.Path());
  const int status = child.Wait(std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << "The test in the time zone " << zone << " failed:\n"
                       << child.Stdout() << child.Stderr();
}

TimeZoneScope::~TimeZoneScope() = default;

ScopedTZ::ScopedTZ(const char* zone) {
  const auto started = GetEnv(kChildZone) ? GetEnv(kChildZone) : GetEnv("TZ");
  if (started != zone) {
    ADD_FAILURE() << "This test needs the time zone " << zone
                  << ", and a Windows process keeps the zone it started with: start it with TZ="
                  << zone << ".";
  }
}

ScopedTZ::~ScopedTZ() = default;

#else

TimeZoneScope::TimeZoneScope(const char* zone) : here_(true), old_(GetEnv("TZ")) {
  SetEnv("TZ", zone);
  applyZone();
}

TimeZoneScope::~TimeZoneScope() {
  SetEnv("TZ", old_ ? old_->c_str() : nullptr);
  applyZone();
}

ScopedTZ::ScopedTZ(const char* zone) : old_(GetEnv("TZ")) {
  SetEnv("TZ", zone);
  applyZone();
}

ScopedTZ::~ScopedTZ() {
  SetEnv("TZ", old_ ? old_->c_str() : nullptr);
  applyZone();
}

#endif

}  // namespace brevanto::testkit
