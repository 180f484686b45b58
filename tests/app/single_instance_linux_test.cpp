// Single-instance tests that need Linux: a copy run by another account of this computer (root
// acts as another account for the sockets it makes).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/single_instance.h"
#include "support/other_user.h"
#include "support/tiny_http_server.h"

namespace brevanto {
namespace {

using testkit::TinyHTTPServer;

TEST(Ping, AnotherAccountsCopyIsNeitherAskedNorTold) {
  if (!testkit::CanActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
  std::unique_ptr<TinyHTTPServer> theirs;
  {
    testkit::AsUser as(testkit::kNobody);  // their listening socket, and so their connections
    theirs = std::make_unique<TinyHTTPServer>([](const testkit::SeenRequest&) {
      return std::string(R"({"app":"brevanto","version":"9.0.0"})");
    });
  }
  ASSERT_TRUE(theirs->Ok());
  EXPECT_FALSE(ping(theirs->Port()).has_value());
  quitRunning(theirs->Port());
  theirs->Stop();
  EXPECT_TRUE(theirs->Seen().empty()) << "a request reached another account's program";
}

}  // namespace
}  // namespace brevanto
