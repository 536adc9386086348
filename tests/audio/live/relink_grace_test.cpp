// The relink grace on its own: several streams, each with a grace of its own.
#include "audio/live/relink_grace.h"

#include <gtest/gtest.h>

#include <optional>

namespace aim::live {
namespace {

constexpr Nanoseconds kStart = 5'000'000'000;

TEST(RelinkGrace, ExpiresEachStreamOnItsOwnAndTellsTheEarliestEnd) {
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.resolve(2, 20, kStart);
  grace.endPass();
  // Stream 1 loses its link first, stream 2 a little later.
  EXPECT_EQ(grace.resolve(1, std::nullopt, kStart + 10), 10);
  EXPECT_EQ(grace.resolve(2, 20, kStart + 10), 20);
  grace.endPass();
  EXPECT_EQ(grace.resolve(1, std::nullopt, kStart + 50), 10);
  EXPECT_EQ(grace.resolve(2, std::nullopt, kStart + 50), 20);
  grace.endPass();
  EXPECT_EQ(grace.readNextExpiry(), kStart + 10 + kRelinkGrace);

  const Nanoseconds firstEnd = kStart + 10 + kRelinkGrace;
  EXPECT_EQ(grace.resolve(1, std::nullopt, firstEnd), std::nullopt);
  EXPECT_EQ(grace.resolve(2, std::nullopt, firstEnd), 20);
  grace.endPass();
  EXPECT_EQ(grace.readNextExpiry(), kStart + 50 + kRelinkGrace);
}

TEST(RelinkGrace, ForgetsAStreamThatAPassLeavesOut) {
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.endPass();
  grace.endPass();  // stream 1 did not count in this pass (it was paused, say)
  EXPECT_EQ(grace.resolve(1, std::nullopt, kStart + 1), std::nullopt);
  EXPECT_FALSE(grace.readNextExpiry().has_value());
}

}  // namespace
}  // namespace aim::live
