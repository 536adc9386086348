// The relink grace on its own: several streams, each with a grace of its own.
#include "audio/live/relink_grace.h"

#include <gtest/gtest.h>

#include <map>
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

using Newest = std::map<RelinkGrace<int>::ClientKey, RelinkGrace<int>::StreamKey>;

TEST(RelinkGrace, HoldsAStreamThatWentOnlyForTheRestOfTheGraceItHadAndForAListedClient) {
  const auto isListed = [](RelinkGrace<int>::ClientKey client) { return client != 9; };
  // Client 7 has made stream 5 since (a replacement, not recording yet): the relink grace holds.
  const Newest newest = {{7, 5}};
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.resolve(2, 20, kStart);
  grace.endPass();
  // Stream 1 is unlinked first, then goes: its grace runs on from the unlink.
  EXPECT_EQ(grace.resolve(1, std::nullopt, kStart + 10), 10);
  grace.resolve(2, 20, kStart + 10);
  grace.endPass();
  grace.depart(1, 7, {.applicationId = "org.example.One"}, 5);
  grace.depart(2, 9, {}, 5);  // its client is gone too
  grace.depart(3, 7, {}, 5);  // never counted
  const auto departures = grace.resolveDepartures(kStart + 20, isListed, {}, newest);
  ASSERT_EQ(departures.size(), 1u);
  EXPECT_EQ(departures[0].client, 7u);
  EXPECT_EQ(departures[0].link, 10);
  EXPECT_EQ(departures[0].identity.applicationId, "org.example.One");
  grace.endPass();
  EXPECT_EQ(grace.readNextExpiry(), kStart + 10 + kRelinkGrace);

  EXPECT_EQ(grace.resolveDepartures(kStart + 10 + kRelinkGrace - 1, isListed, {}, newest).size(),
            1u);
  grace.endPass();
  EXPECT_TRUE(grace.resolveDepartures(kStart + 10 + kRelinkGrace, isListed, {}, newest).empty());
  grace.endPass();
  EXPECT_FALSE(grace.readNextExpiry().has_value());
}

// A stream that went while it recorded is held for the short replacement grace while its client
// has no stream made after it, and for the relink grace once it has one: a stream its client had
// before is no replacement, nor is another client's.
TEST(RelinkGrace, HoldsAStreamThatWentForTheReplacementGraceUntilItsClientMakesANewOne) {
  const auto isListed = [](RelinkGrace<int>::ClientKey) { return true; };
  const struct {
    const char* name;
    Newest newest;
    Nanoseconds grace;
  } kCases[] = {
      {"no stream of its client's", {}, kReplacementGrace},
      {"only a stream its client had before", {{7, 3}}, kReplacementGrace},
      {"a new stream of another client's", {{8, 6}}, kReplacementGrace},
      {"a new stream of its client's", {{7, 4}}, kRelinkGrace},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RelinkGrace<int> grace;
    grace.resolve(1, 10, kStart);
    grace.endPass();
    // Streams from key 4 on were made after stream 1 went.
    grace.depart(1, 7, {}, 4);
    EXPECT_EQ(grace.resolveDepartures(kStart, isListed, {}, c.newest).size(), 1u);
    grace.endPass();
    EXPECT_EQ(grace.readNextExpiry(), kStart + c.grace);
    EXPECT_EQ(grace.resolveDepartures(kStart + c.grace - 1, isListed, {}, c.newest).size(), 1u);
    grace.endPass();
    EXPECT_TRUE(grace.resolveDepartures(kStart + c.grace, isListed, {}, c.newest).empty());
    grace.endPass();
  }
}

// A replacement that comes after the replacement grace is over finds the stream gone already.
TEST(RelinkGrace, DropsAStreamThatWentOnceItsReplacementGraceIsOverWhateverComesLater) {
  const auto isListed = [](RelinkGrace<int>::ClientKey) { return true; };
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.endPass();
  grace.depart(1, 7, {}, 4);
  EXPECT_EQ(grace.resolveDepartures(kStart, isListed, {}, {}).size(), 1u);
  grace.endPass();
  EXPECT_TRUE(grace.resolveDepartures(kStart + kReplacementGrace, isListed, {}, {}).empty());
  grace.endPass();
  EXPECT_TRUE(
      grace.resolveDepartures(kStart + kReplacementGrace + 1, isListed, {}, {{7, 4}}).empty());
}

TEST(RelinkGrace, DropsAStreamThatWentOnceAnotherStreamOfItsClientCounts) {
  const auto isListed = [](RelinkGrace<int>::ClientKey) { return true; };
  RelinkGrace<int> grace;
  grace.resolve(1, 10, kStart);
  grace.endPass();
  grace.depart(1, 7, {}, 2);
  EXPECT_TRUE(grace.resolveDepartures(kStart + 1, isListed, {7}, {{7, 2}}).empty());
  grace.endPass();
  EXPECT_TRUE(grace.resolveDepartures(kStart + 2, isListed, {}, {{7, 2}}).empty())
      << "dropped for good, not only for the pass";
}

}  // namespace
}  // namespace aim::live
