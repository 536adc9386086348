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

TEST(RelinkGrace, HoldsAStreamThatWentOnlyForTheRestOfTheGraceItHadAndForAListedClient) {
  const auto isListed = [](RelinkGrace<int>::ClientKey client) { return client != 9; };
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.resolve(2, 20, kStart);
  grace.endPass();
  // Stream 1 is unlinked first, then goes: its grace runs on from the unlink.
  EXPECT_EQ(grace.resolve(1, std::nullopt, kStart + 10), 10);
  grace.resolve(2, 20, kStart + 10);
  grace.endPass();
  grace.depart(1, 7, {.applicationId = "org.example.One"});
  grace.depart(2, 9, {});  // its client is gone too
  grace.depart(3, 7, {});  // never counted
  const auto departures = grace.resolveDepartures(kStart + 20, isListed, {});
  ASSERT_EQ(departures.size(), 1u);
  EXPECT_EQ(departures[0].client, 7u);
  EXPECT_EQ(departures[0].link, 10);
  EXPECT_EQ(departures[0].identity.applicationId, "org.example.One");
  grace.endPass();
  EXPECT_EQ(grace.readNextExpiry(), kStart + 10 + kRelinkGrace);

  EXPECT_EQ(grace.resolveDepartures(kStart + 10 + kRelinkGrace - 1, isListed, {}).size(), 1u);
  grace.endPass();
  EXPECT_TRUE(grace.resolveDepartures(kStart + 10 + kRelinkGrace, isListed, {}).empty());
  grace.endPass();
  EXPECT_FALSE(grace.readNextExpiry().has_value());
}

TEST(RelinkGrace, DropsAStreamThatWentOnceAnotherStreamOfItsClientCounts) {
  const auto isListed = [](RelinkGrace<int>::ClientKey) { return true; };
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.endPass();
  grace.depart(1, 7, {});
  EXPECT_TRUE(grace.resolveDepartures(kStart + 1, isListed, {7}).empty());
  grace.endPass();
  EXPECT_TRUE(grace.resolveDepartures(kStart + 2, isListed, {}).empty())
      << "dropped for good, not only for the pass";
}

}  // namespace
}  // namespace aim::live
