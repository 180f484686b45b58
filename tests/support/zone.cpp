#include "support/zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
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
  // Windows takes the zone from the system's settings, whatever the environment says. Wine takes
  // it from TZ in the Linux environment a Wine process starts with, and a program that Wine starts
  // as a Linux program (its own loader, named in WINELOADER) gets the Windows environment as its
  // Linux one: so the test runs again through the loader, with TZ set.
  const auto loader = GetEnv("WINELOADER");
  if (!loader) {
    GTEST_MESSAGE_AT_(__FILE__, __LINE__, "", ::testing::TestPartResult::kSkip)
        << "This test needs the time zone " << zone
        << ", and a Windows process takes its zone from the system's settings.";
    return;
  }
  auto env = Environment();
  env["TZ"] = zone;
  env[kChildZone] = zone;
  TempDir out;
  const auto report = out / "report.json";
  Child child(*loader,
              {U8Text(ThisProgram()),
               std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
               "--gtest_output=json:" + U8Text(report)},
              env, out.Path(), out.Path());
  // The loader hands the program on and ends at once, so the report, written at the end of the
  // run, tells when the child is done and how it went.
  static const std::regex kFailures("\"failures\": *([0-9]+)");
  std::smatch failures;
  std::string text;
  const bool done = WaitFor(
      [&] {
        text = ReadFile(report);
        const size_t last = text.find_last_not_of(" \r\n");
        return last != std::string::npos && text[last] == '}' &&
               std::regex_search(text, failures, kFailures);
      },
      std::chrono::seconds(120));
  if (!done) {
    ADD_FAILURE() << "The test in the time zone " << zone << " gave no report:\n"
                  << child.Stdout() << child.Stderr();
  } else if (failures[1] != "0") {
    ADD_FAILURE() << "The test in the time zone " << zone << " failed:\n"
                  << child.Stdout() << child.Stderr() << text;
  }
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
