// Server tests that need Linux: callers acting as other accounts of this computer (root only), a
// private network in namespaces, the descriptor limit, and links and pipes in a file's place.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "config/config.h"
#include "support/http_client.h"
#include "support/other_user.h"
#include "support/pipe_trap.h"
#include "support/private_net.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/json_io.h"
#include "web/routes.h"
#include "web/server_fixture.h"

namespace brevanto::web {
namespace {

using namespace std::chrono_literals;
using testkit::Fetch;
using testkit::OwnServer;
using testkit::RawConn;
using testkit::ServerTest;

TEST_F(ServerTest, LinksPipesAndFoldersInAFilesPlaceAreNotServed) {
  const auto secret = tmp.AddFile("secret.txt", "secret");
  std::filesystem::create_symlink(secret, tmp / "link.jpg");
  ASSERT_TRUE(testkit::MakePipe(tmp / "pipe.jpg"));
  tmp.AddDir("folder.jpg");
  for (const char* name : {"link.jpg", "pipe.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    std::optional<testkit::RawResponse> got;
    EXPECT_TRUE(testkit::ReturnsWithin(
        [&] { got = Fetch(port, "GET", std::string("/named/") + name); }, tmp / "pipe.jpg"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->body.find("secret"), std::string::npos);
  }
}

TEST_F(ServerTest, LoopbackCallersAreMarkedByTheAccountTheyRunAs) {
  auto me = Fetch(port, "GET", "/who");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, "me\n");
  if (!testkit::CanActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
  RawConn other(port, {.user = static_cast<int>(testkit::kNobody)});
  other.Send("GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "someone else\n");
}

TEST(ServerLimits, ManySlowConnectionsFromOneAddressLeaveRoomForEveryoneElse) {
  // Few enough descriptors that the slow connections alone would use up what the server has.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit few = old;
  few.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1400);
  setrlimit(RLIMIT_NOFILE, &few);
  {
    Server::Options opts;
    opts.headerTimeout = 10s;
    OwnServer own([](const Request&) { return PlainText(200, "status"); }, opts);
    const int port = own.server.Port();
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < 1000; ++i) {
      slow.push_back(std::make_unique<RawConn>(port));
      slow.back()->Send("GET /api/status HTTP/1.1\r\nHo");
    }
    RawConn phone(port, {.ip = "127.0.0.2"});
    ASSERT_TRUE(phone.Ok());
    phone.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = phone.Read(false, 5s);
    ASSERT_TRUE(r) << "the phone got no answer";
    EXPECT_EQ(r->status, 200);
  }
  setrlimit(RLIMIT_NOFILE, &old);
}

// Accounts of this computer other than the tests' own; no such users need exist.
constexpr int kStranger = 65532;
constexpr int kPhone = 65533;
constexpr int kFlooder = static_cast<int>(testkit::kNobody);

std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

bool answeredOK(RawConn& c) {
  auto r = c.Read(false, 5s);
  return r && r->status == 200;
}

TEST(ServerCallers, FloodsAndSlowHandlersLeaveTheDashboardAndAPairedPhoneAnswered) {
  if (!testkit::CanActAsAnotherUser()) GTEST_SKIP() << "needs root to act as other accounts";
  Event releaseStrangers;
  Event releasePhone;
  std::atomic<int> slow{0};
  Server::Options opts;
  opts.admit = [](const Request& req) {
    Admitted a;
    a.paired = req.headers.Get("Cookie") == "brevanto_lan=good";
    return a;
  };
  OwnServer own(
      [&](const Request& req) {
        if (req.path == "/slow") {
          ++slow;
          releaseStrangers.Wait();
        } else if (req.path == "/api/slow") {
          ++slow;
          releasePhone.Wait();
        }
        return PlainText(200, req.path);
      },
      opts);
  const int port = own.server.Port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto ask = [&](int user, const std::string& target, bool paired) {
    auto c = std::make_unique<RawConn>(port, RawConn::From{.user = user});
    c->Send(get(target, host, paired ? "Cookie: brevanto_lan=good\r\n" : ""));
    return c;
  };

  // Another account holds 630 connections from 21 loopback addresses, none sending a request.
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int a = 10; a <= 30; ++a) {
    const std::string ip = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 30; ++i) {
      flood.push_back(
          std::make_unique<RawConn>(port, RawConn::From{.ip = ip.c_str(), .user = kFlooder}));
      flood.back()->Send("GET / HTTP/1.1\r\nHo");
    }
  }
  // Callers without the cookie keep handlers waiting, as many as they are given workers for.
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(ask(kStranger, "/slow", false));
  ASSERT_TRUE(testkit::WaitFor([&] { return slow >= 6; }));

  RawConn dashboard(port);
  ASSERT_TRUE(dashboard.Send(get("/local/ping", host)));
  EXPECT_TRUE(answeredOK(dashboard)) << "the dashboard got no answer";
  auto phone = ask(kPhone, "/api/status", true);
  EXPECT_TRUE(answeredOK(*phone)) << "the paired phone got no answer";

  // A phone whose handlers all wait holds every shared worker; the dashboard has its own.
  releaseStrangers.Set();
  for (auto& c : waiting) EXPECT_TRUE(answeredOK(*c));
  slow = 0;
  waiting.clear();
  for (int i = 0; i < 8; ++i) waiting.push_back(ask(kPhone, "/api/slow", true));
  ASSERT_TRUE(testkit::WaitFor([&] { return slow == 8; }));
  ASSERT_TRUE(dashboard.Send(get("/local/ping", host)));
  EXPECT_TRUE(answeredOK(dashboard)) << "the dashboard waited for the phone's handlers";
  releasePhone.Set();
  for (auto& c : waiting) EXPECT_TRUE(answeredOK(*c));
}

std::shared_ptr<Config> pairedConfig(const testkit::TempDir& tmp) {
  ConfigData d;
  d.dataDir = tmp.Path();
  d.home = tmp.Path();
  d.lanToken = "tok_abcdefghijklmnopqrstuvwxyz012";
  return std::make_shared<Config>(tmp / "config.json", d);
}

// The program's own router and admission, with a phone API that answers every call.
struct Site {
  explicit Site(std::shared_ptr<Config> cfg)
      : own(BuildRouter(
                cfg,
                [](const Request& req) {
                  return jsonOut(nlohmann::json{{"api", req.path}});
                },
                [](const Request&) {
                  return jsonOut(nlohmann::json{{"local", true}});
                }),
            [&] {
              Server::Options o;
              o.admit = BuildAdmission(cfg);
              return o;
            }()) {}
  OwnServer own;
  int Port() { return own.server.Port(); }
};

constexpr const char* kCookie = "Cookie: brevanto_lan=tok_abcdefghijklmnopqrstuvwxyz012\r\n";
constexpr const char* kOtherAccount =
    "{\"error\":\"This computer's other accounts can't use Brevanto's phone link.\"}\n";

TEST(ServerCallers, AnotherAccountCarryingAPhonesCookieIsRefused) {
  if (!testkit::CanActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another account";
  testkit::TempDir tmp;
  Site site(pairedConfig(tmp));
  const std::string host = "127.0.0.1:" + std::to_string(site.Port());
  for (const std::string& request :
       {get("/api/status", host, kCookie),
        "POST /api/decide HTTP/1.1\r\nHost: " + host + "\r\n" + kCookie +
            "X-Brevanto: 1\r\nContent-Length: 9\r\n\r\n{\"id\": 1}"}) {
    SCOPED_TRACE(request);
    RawConn other(site.Port(), {.user = kFlooder});
    ASSERT_TRUE(other.Send(request));
    auto r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, kOtherAccount);
    EXPECT_EQ(r->Header("content-type"), "application/json");
  }
  // This account's own browser is still the dashboard's.
  RawConn me(site.Port());
  me.Send(get("/local/state", host));
  EXPECT_TRUE(answeredOK(me));
}

TEST(ServerCallers, OnTheHomeNetworkOneHostIsOneCallerAndAnotherAccountIsNoPhone) {
  if (!testkit::CanActAsAnotherUser()) GTEST_SKIP() << "needs root for network namespaces";
  // This computer is 10.77.0.1; a host on the network has 20 addresses in 10.77.1.0/24, and
  // phones are at 10.77.1.200 (the same block) and 10.77.2.5.
  std::vector<std::string> far;
  for (int a = 10; a < 30; ++a) far.push_back("10.77.1." + std::to_string(a) + "/16");
  far.emplace_back("10.77.1.200/16");
  far.emplace_back("10.77.2.5/16");
  testkit::PrivateNetwork net("10.77.0.1/16", far);
  if (!net.Ok()) GTEST_SKIP() << net.Why();
  testkit::TempDir tmp;
  Site site(pairedConfig(tmp));
  const int port = site.Port();
  const std::string host = "10.77.0.1:" + std::to_string(port);

  // Another account of this computer reaching it by its own address is still no phone.
  {
    RawConn other(port, {.user = kFlooder, .to = "10.77.0.1"});
    ASSERT_TRUE(other.Send(get("/api/status", host, kCookie)));
    auto r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, kOtherAccount);
  }

  std::vector<std::unique_ptr<RawConn>> flood;
  std::vector<std::unique_ptr<RawConn>> phones;
  net.OnFarSide([&] {
    for (int a = 10; a < 30; ++a) {
      const std::string ip = "10.77.1." + std::to_string(a);
      for (int i = 0; i < 30; ++i) {
        flood.push_back(
            std::make_unique<RawConn>(port, RawConn::From{.ip = ip.c_str(), .to = "10.77.0.1"}));
        flood.back()->Send("GET /m HTTP/1.1\r\nHo");
      }
    }
    for (const char* ip : {"10.77.2.5", "10.77.1.200"}) {
      phones.push_back(std::make_unique<RawConn>(port, RawConn::From{.ip = ip, .to = "10.77.0.1"}));
    }
  });
  ASSERT_EQ(flood.size(), 600u);
  // Paired phones on the network are answered, one of them in the flooding host's own block.
  for (auto& phone : phones) {
    ASSERT_TRUE(phone->Ok());
    ASSERT_TRUE(phone->Send(get("/api/status", host, kCookie)));
    auto r = phone->Read(false, 5s);
    ASSERT_TRUE(r) << "a paired phone got no answer";
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace brevanto::web
