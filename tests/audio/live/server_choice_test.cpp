// Which server the live service serves, from what answers, and how it spaces its attempts.
#include "audio/live/server_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace aim::live {
namespace {

constexpr BackendView kMissing{};
constexpr BackendView kUntried{.isAvailable = true};
constexpr BackendView kFailed{.isAvailable = true, .hasFailed = true};
constexpr BackendView kConnecting{.isAvailable = true, .isConnecting = true};
constexpr BackendView kPipeWireWithDevices{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pipeWire, .hasDevices = true};
constexpr BackendView kPipeWireWithoutDevices{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pipeWire, .hasDevices = false};
constexpr BackendView kPulseAudio{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pulseAudio, .hasDevices = true};
constexpr BackendView kPipeWiresPulse{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pipeWire, .hasDevices = true};

constexpr std::optional<BackendId> kNone;
constexpr std::optional<BackendId> kPipeWire = BackendId::pipeWire;
constexpr std::optional<BackendId> kPulse = BackendId::pulse;

TEST(ChooseServer, ServesWhatAnswersAndTriesLibpulseOnlyWhenPipeWireCannotDecide) {
  const struct {
    const char* name;
    std::optional<BackendId> served;
    BackendView pipeWire;
    BackendView pulse;
    Choice expected;
  } kCases[] = {
      {"at start: PipeWire is tried first, alone",
       kNone,
       kUntried,
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = false}},
      {"PipeWire not answering: libpulse is tried",
       kNone,
       kFailed,
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true}},
      {"PipeWire under way: libpulse waits",
       kNone,
       kConnecting,
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = false}},
      {"PipeWire with devices",
       kNone,
       kPipeWireWithDevices,
       kUntried,
       {.served = kPipeWire, .wantsPipeWire = true, .wantsPulse = false}},
      {"PipeWire without devices: libpulse is asked",
       kNone,
       kPipeWireWithoutDevices,
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true}},
      {"PulseAudio beside a PipeWire without devices",
       kNone,
       kPipeWireWithoutDevices,
       kPulseAudio,
       {.served = kPulse, .wantsPipeWire = false, .wantsPulse = true}},
      {"PipeWire's pulse server: PipeWire served natively, even without devices",
       kNone,
       kPipeWireWithoutDevices,
       kPipeWiresPulse,
       {.served = kPipeWire, .wantsPipeWire = true, .wantsPulse = false}},
      {"PipeWire's pulse server while PipeWire is under way: wait",
       kNone,
       kConnecting,
       kPipeWiresPulse,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true}},
      {"PipeWire's pulse server, PipeWire unreachable: libpulse serves it",
       kNone,
       kFailed,
       kPipeWiresPulse,
       {.served = kPulse, .wantsPipeWire = false, .wantsPulse = true}},
      {"PipeWire's pulse server, no libpipewire: libpulse serves it",
       kNone,
       kMissing,
       kPipeWiresPulse,
       {.served = kPulse, .wantsPipeWire = false, .wantsPulse = true}},
      {"no libpipewire: libpulse is tried at once",
       kNone,
       kMissing,
       kUntried,
       {.served = kNone, .wantsPipeWire = false, .wantsPulse = true}},
      {"no library at all",
       kNone,
       kMissing,
       kMissing,
       {.served = kNone, .wantsPipeWire = false, .wantsPulse = false}},
      {"served PulseAudio stays while up, though PipeWire gained devices",
       kPulse,
       kPipeWireWithDevices,
       kPulseAudio,
       {.served = kPulse, .wantsPipeWire = false, .wantsPulse = true}},
      {"served PipeWire stays while up, though its devices went",
       kPipeWire,
       kPipeWireWithoutDevices,
       kUntried,
       {.served = kPipeWire, .wantsPipeWire = true, .wantsPulse = false}},
      {"served PipeWire lost: both are tried again",
       kPipeWire,
       kFailed,
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true}},
      {"served PulseAudio lost, PipeWire answers with devices",
       kPulse,
       kPipeWireWithDevices,
       kUntried,
       {.served = kPipeWire, .wantsPipeWire = true, .wantsPulse = false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseServer(c.served, c.pipeWire, c.pulse), c.expected);
  }
}

TEST(Backoff, DoublesUpToItsCapAndStartsAgainWhenReset) {
  const struct {
    const char* name;
    bool reached;
    bool isWatched;
    Nanoseconds last;
  } kCases[] = {
      {"nothing watched", false, false, Backoff::kLastDelay},
      {"socket watched, no server there", false, true, Backoff::kWatchedLastDelay},
      {"socket watched, a server that failed", true, true, Backoff::kLastDelay},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Backoff backoff;
    std::vector<Nanoseconds> delays;
    Nanoseconds delay = 0;
    while (delay < c.last) {
      delay = backoff.readNextDelay(c.reached, c.isWatched);
      delays.push_back(delay);
    }
    EXPECT_EQ(delays.front(), Backoff::kFirstDelay);
    for (std::size_t i = 1; i + 1 < delays.size(); ++i) EXPECT_EQ(delays[i], 2 * delays[i - 1]);
    EXPECT_EQ(backoff.readNextDelay(c.reached, c.isWatched), c.last) << "it stays at its cap";
    backoff.reset();
    EXPECT_EQ(backoff.readNextDelay(c.reached, c.isWatched), Backoff::kFirstDelay);
  }
}

TEST(Backoff, DropsToTheShortCapWhenAWatchedServerTurnsOutToFail) {
  Backoff backoff;
  for (int i = 0; i < 20; ++i) backoff.readNextDelay(false, true);
  EXPECT_EQ(backoff.readNextDelay(false, true), Backoff::kWatchedLastDelay);
  EXPECT_EQ(backoff.readNextDelay(true, true), Backoff::kLastDelay);
}

}  // namespace
}  // namespace aim::live
