#include "base/result.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

TEST(Wrap, PutsContextInFrontAndKeepsCodeStatusAndMessage) {
  const Error wrapped = Wrap("ai", Error{Errc::Service, "cloud 429: slow down", 429, "slow down"});
  EXPECT_EQ(wrapped.code, Errc::Service);
  EXPECT_EQ(wrapped.text, "ai: cloud 429: slow down");
  EXPECT_EQ(wrapped.status, 429);
  EXPECT_EQ(wrapped.message, "slow down");
}

}  // namespace
}  // namespace brevanto
