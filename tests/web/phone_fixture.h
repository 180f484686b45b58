// A temporary home with an agent that has scanned it, and the phone API over it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "app/web_deps.h"
#include "support/fakes.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "web/phone_api.h"

namespace brevanto::testkit {

class PhoneFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path home = tmp.AddDir("home");
  ScopedTZ tz{"UTC"};
  FakeClock clock{FromUnixSeconds(1'750'000'000)};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<Config> cfg;
  std::unique_ptr<Agent> agent;
  web::Handler api;

  void SetUp() override {
    tmp.AddDir("home/Downloads");
    tmp.AddDir("home/Documents");
    tmp.AddDir("home/Desktop");
    cfg = *LoadConfig(tmp.AddDir("data"), home);
    agent = std::move(*Agent::New(cfg, "1.0.0", {shell, nullptr, clock.AsClock()}));
    api = web::phoneMux(PhoneDepsOf(*agent));
  }

  // A file with a modification time of `ageDays` before the fake clock's now.
  std::filesystem::path file(const std::string& rel, const std::string& bytes, int64_t ageDays) {
    auto p = tmp.AddFile("home/" + rel, bytes);
    // File times use a different clock from FakeClock, so the age is taken from the file clock's
    // now and then shifted by the gap between real and fake time. With ageDays 2 the result is 48
    // hours before the fake now, whatever the real date.
    const auto t = std::filesystem::file_time_type::clock::now() -
                   std::chrono::hours(24 * ageDays) -
                   (std::chrono::system_clock::now() - clock.Now());
    std::filesystem::last_write_time(p, t);
    return p;
  }

  web::Response call(const std::string& method, const std::string& target,
                     const std::string& body = {}) {
    auto req = MakeRequest(method, target);
    req.body = body;
    return api(req);
  }
  nlohmann::json callJSON(const std::string& method, const std::string& target,
                          const std::string& body = {}, int wantStatus = 200) {
    const auto r = call(method, target, body);
    EXPECT_EQ(r.status, wantStatus) << method << " " << target << " " << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // status failure above is still reported.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // The id of the item whose name is `name`, from the "all" deck.
  int64_t idOf(const std::string& name) {
    // Looks no further than the 30 items asked for here.
    auto items = callJSON("GET", "/api/queue?n=30")["items"];
    for (const auto& it : items) {
      if (it["name"] == name) return it["id"].get<int64_t>();
    }
    ADD_FAILURE() << name << " is not in the queue";
    // ADD_FAILURE does not stop the test, so the caller goes on with id 0.
    return 0;
  }
  std::string decide(int64_t id, const std::string& action, const std::string& dest = "") {
    nlohmann::json b = {{"id", id}, {"action", action}, {"dest", dest}};
    return call("POST", "/api/decide", b.dump()).body;
  }
};

}  // namespace brevanto::testkit
