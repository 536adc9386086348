// Which server the live service serves, from what answers, and how it spaces its attempts.
#include "audio/live/server_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace aim::live {
namespace {

// Feeds hand-made backend states and times to the server choice, the backoff and the retry
// schedule, and checks what they decide. Time is a plain number passed in, so nothing here sleeps,
// connects or starts a thread. The choice is tested as a function of its arguments, one call per
// table row. The backoff and the schedule keep state between calls, so their tests step a fresh
// object through a sequence, and the order of those calls is part of what is tested. The
// schedule's spacing is finally measured against a backoff of its own.
constexpr BackendView kMissing{};
constexpr BackendView kUntried{.isAvailable = true};
// Differs from kUntried only in hasFailed. That flag alone turns "libpulse waits" into "libpulse
// is tried" in the first two cases of the table below.
constexpr BackendView kFailed{.isAvailable = true, .hasFailed = true};
constexpr BackendView kConnecting{.isAvailable = true, .isConnecting = true};
constexpr BackendView kPipeWireWithDevices{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pipeWire, .hasDevices = true};
constexpr BackendView kPipeWireWithoutDevices{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pipeWire, .hasDevices = false};
constexpr BackendView kPulseAudio{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pulseAudio, .hasDevices = true};
// Holds the same values as kPipeWireWithDevices. What sets it apart is the argument it is passed
// as: in the pulse place, the kind says that PipeWire is what answered libpulse.
constexpr BackendView kPipeWiresPulse{
    .isAvailable = true, .isUp = true, .kind = ServerKind::pipeWire, .hasDevices = true};

// An empty optional. As an input it means that nothing has been served so far, as a result that
// nothing is to be served yet.
constexpr std::optional<BackendId> kNone;
constexpr std::optional<BackendId> kPipeWire = BackendId::pipeWire;
constexpr std::optional<BackendId> kPulse = BackendId::pulse;

// The policy's clock: far from zero, so that a loss a grace ago is still a time of its own.
constexpr Nanoseconds kNow = 100'000'000'000;
constexpr Nanoseconds kMillisecond = 1'000'000;
// A served PipeWire lost just now, and one lost a whole restart grace ago.
constexpr Nanoseconds kJustLost = kNow - 1;
// Exactly on the boundary, where the grace already counts as over. A loss one nanosecond later is
// still within it: its grace ends at kNow + 1, which is the review time expected in that case.
constexpr Nanoseconds kLostAGraceAgo = kNow - kPipeWireRestartGrace;

// Takes the view by value, so the shared constants stay as they are and each case gets its own
// copy with the loss time set.
constexpr BackendView withLoss(BackendView view, Nanoseconds lostAt) {
  view.lostWhileServedAt = lostAt;
  return view;
}

// The table also covers staying put: a served backend that is up keeps being served even when the
// other one looks better, so the same two views can give different answers depending on what was
// served before. Cases without a loss time leave reviewAt out, since there is no grace whose end
// would call for another look.
TEST(ChooseServer, ServesWhatAnswersAndTriesLibpulseOnlyWhenPipeWireCannotDecide) {
  const struct {
    const char* name;
    // The backend served up to now, an input to the choice. The one to serve from now on is
    // expected.served.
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
  // The trace puts the case's name into a failure message. EXPECT rather than ASSERT lets the
  // remaining cases run after one fails.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseServer(kNow, c.served, c.pipeWire, c.pulse), c.expected);
  }
}

// Nothing is served in any of these cases, so the loss time in PipeWire's view is the only thing
// that tells a restart from a first start. Within the grace it changes two answers: a refusal does
// not bring in libpulse, and a PipeWire without devices is served at once instead of being checked
// against libpulse.
TEST(ChooseServer, WaitsForALostPipeWireToRestartBeforeTryingLibpulse) {
  // The loss was one nanosecond before kNow, so this is kNow + kPipeWireRestartGrace - 1. The
  // grace runs from the loss, not from the moment the choice is made.
  const Nanoseconds graceEnd = kJustLost + kPipeWireRestartGrace;
  const struct {
    const char* name;
    BackendView pipeWire;
    BackendView pulse;
    Choice expected;
  } kCases[] = {
      {"refusing within its grace: libpulse waits, and the choice is looked at again at its end",
       withLoss(kFailed, kJustLost),
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = false, .reviewAt = graceEnd}},
      {"refusing still, a grace after the loss: libpulse is tried",
       withLoss(kFailed, kLostAGraceAgo),
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true}},
      {"refusing a nanosecond before the grace's end: libpulse still waits",
       withLoss(kFailed, kLostAGraceAgo + 1),
       kUntried,
       {.served = kNone,
        .wantsPipeWire = true,
        .wantsPulse = false,
        .reviewAt = kLostAGraceAgo + 1 + kPipeWireRestartGrace}},
      {"back within its grace, before its session manager made its devices: served",
       withLoss(kPipeWireWithoutDevices, kJustLost),
       kUntried,
       {.served = kPipeWire, .wantsPipeWire = true, .wantsPulse = false}},
      {"back without devices after its grace: libpulse is asked, as at start",
       withLoss(kPipeWireWithoutDevices, kLostAGraceAgo),
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true}},
      {"its pulse server answering within the grace does not stand in for it",
       withLoss(kFailed, kJustLost),
       kPipeWiresPulse,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = true, .reviewAt = graceEnd}},
      {"its pulse server answering after the grace serves it",
       withLoss(kFailed, kLostAGraceAgo),
       kPipeWiresPulse,
       {.served = kPulse, .wantsPipeWire = false, .wantsPulse = true}},
      {"under way within its grace: libpulse waits, as for any attempt",
       withLoss(kConnecting, kJustLost),
       kUntried,
       {.served = kNone, .wantsPipeWire = true, .wantsPulse = false, .reviewAt = graceEnd}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseServer(kNow, std::nullopt, c.pipeWire, c.pulse), c.expected);
  }
}

TEST(Backoff, DoublesUpToItsCapAndStartsAgainWhenReset) {
  const struct {
    const char* name;
    bool reached;
    bool isWatched;
    // The cap expected for this pair of flags. The longer one for a watched socket holds only
    // while no server was reached, because the watch cannot tell when a server that is there but
    // fails will recover.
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
    // Collects delays up to and including the first one at the cap. Each call to readNextDelay
    // moves the backoff on one step, so the calls after the loop carry on from the cap.
    while (delay < c.last) {
      delay = backoff.readNextDelay(c.reached, c.isWatched);
      delays.push_back(delay);
    }
    EXPECT_EQ(delays.front(), Backoff::kFirstDelay);
    // The last delay is left out because the cap may cut it short: 0.1, 0.2, 0.4, 0.8 and 1.6 s
    // double, but the next is 3 s and not 3.2 s. Writing i + 1 on the left avoids subtracting from
    // an unsigned size.
    for (std::size_t i = 1; i + 1 < delays.size(); ++i) EXPECT_EQ(delays[i], 2 * delays[i - 1]);
    EXPECT_EQ(backoff.readNextDelay(c.reached, c.isWatched), c.last) << "it stays at its cap";
    backoff.reset();
    EXPECT_EQ(backoff.readNextDelay(c.reached, c.isWatched), Backoff::kFirstDelay);
  }
}

TEST(Backoff, DropsToTheShortCapWhenAWatchedServerTurnsOutToFail) {
  Backoff backoff;
  // Twenty steps are plenty to reach the watched cap: without one, the twentieth delay would be
  // 0.1 s doubled 19 times, over 14 hours.
  for (int i = 0; i < 20; ++i) backoff.readNextDelay(false, true);
  EXPECT_EQ(backoff.readNextDelay(false, true), Backoff::kWatchedLastDelay);
  // No reset comes between the two calls. The cap follows the flags of the current call, so a long
  // delay reached earlier does not outlast the change.
  EXPECT_EQ(backoff.readNextDelay(true, true), Backoff::kLastDelay);
}

// What happens to one backend's schedule, in order, each at its time.
struct ScheduleEvent {
  enum class Kind { begin, fail, wake, reset } kind;
  // Only a failure hands its time to the schedule. For the other kinds it just places the event on
  // the timeline, which matters when it is the last one.
  Nanoseconds at = kNow;
};

constexpr ScheduleEvent begin(Nanoseconds at) { return {ScheduleEvent::Kind::begin, at}; }
constexpr ScheduleEvent fail(Nanoseconds at) { return {ScheduleEvent::Kind::fail, at}; }
constexpr ScheduleEvent wake(Nanoseconds at) { return {ScheduleEvent::Kind::wake, at}; }
constexpr ScheduleEvent reset(Nanoseconds at) { return {ScheduleEvent::Kind::reset, at}; }

// Replays each case's events on a new schedule, then probes both sides of the expected moment.
// With two failures, at kNow and kNow + first, the second delay is 2 * first, so the attempt is
// due at kNow + 3 * first and not a nanosecond earlier. A wake-up cancels the wait and also
// restarts the delays; one that comes during an attempt has to be remembered until that attempt
// fails.
TEST(RetrySchedule, MakesTheNextAttemptDueOnlyOnceItsDelayIsOverOrItsSocketMayHaveAppeared) {
  const Nanoseconds first = Backoff::kFirstDelay;
  const struct {
    const char* name;
    std::vector<ScheduleEvent> events;
    // The first moment an attempt may start, from the last event's time on.
    Nanoseconds dueAt;
  } kCases[] = {
      {"never tried: at once", {}, kNow},
      {"after a failure: its delay", {begin(kNow), fail(kNow)}, kNow + first},
      {"after failures: the delays double",
       {begin(kNow), fail(kNow), begin(kNow + first), fail(kNow + first)},
       kNow + first + 2 * first},
      {"the time between attempts is not counted again: a late attempt waits its own delay",
       {begin(kNow), fail(kNow), begin(kNow + 50 * first), fail(kNow + 50 * first)},
       kNow + 50 * first + 2 * first},
      {"a wake-up: at once",
       {begin(kNow), fail(kNow), begin(kNow + first), fail(kNow + first), wake(kNow + first)},
       kNow + first},
      {"a failure after a wake-up: the delays start again",
       {begin(kNow), fail(kNow), begin(kNow + first), fail(kNow + first), wake(kNow + first),
        begin(kNow + first), fail(kNow + first)},
       kNow + 2 * first},
      {"a wake-up during an attempt: at once when it fails",
       {begin(kNow), fail(kNow), begin(kNow + first), wake(kNow + first), fail(kNow + first)},
       kNow + first},
      {"connected, then lost: the first delay again",
       {begin(kNow), fail(kNow), begin(kNow + first), fail(kNow + first), begin(kNow + 3 * first),
        reset(kNow + 3 * first), fail(kNow + 9 * first)},
       kNow + 9 * first + first},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RetrySchedule schedule;
    // Stays at kNow when a case has no events, which makes the untried schedule due at once.
    Nanoseconds last = kNow;
    for (const ScheduleEvent& event : c.events) {
      last = event.at;
      switch (event.kind) {
        case ScheduleEvent::Kind::begin:
          schedule.begin();
          break;
        case ScheduleEvent::Kind::fail:
          // No case waits longer than 2 * first, well below the cap, so the cap that the two flags
          // select plays no part here.
          schedule.fail(event.at, false, false);
          break;
        case ScheduleEvent::Kind::wake:
          schedule.wake();
          break;
        case ScheduleEvent::Kind::reset:
          schedule.reset();
          break;
      }
    }
    // When the attempt is due at once, the moment before would lie ahead of the last event and
    // prove nothing, so only the later check is made.
    if (c.dueAt > last) {
      EXPECT_FALSE(schedule.isDue(c.dueAt - 1));
    }
    EXPECT_TRUE(schedule.isDue(c.dueAt));
  }
}

// A backend that falls out of favour between its attempts (the other one is tried meanwhile) keeps
// its schedule: however often that happens, it is tried no more often than its delays allow.
TEST(RetrySchedule, SpacesAttemptsByTheBackoffHoweverOftenTheyAreAskedFor) {
  RetrySchedule schedule;
  std::vector<Nanoseconds> attempts;
  // Asked every millisecond for 40 s, as a service whose other backend fails fast would ask.
  for (Nanoseconds now = kNow; now < kNow + 40'000 * kMillisecond; now += kMillisecond) {
    // Being asked too early must leave the schedule unchanged. If asking moved the due time, the
    // gaps measured below would differ from the backoff's delays.
    if (!schedule.isDue(now)) continue;
    attempts.push_back(now);
    schedule.begin();
    // The attempt fails at the instant it began, so the gap to the next one is the delay alone.
    // The delays are whole milliseconds, so the loop's steps land exactly on the due times and the
    // gaps can be compared for equality.
    schedule.fail(now, true, false);
  }
  // With fewer than two attempts the loop below would compare nothing and pass.
  ASSERT_GE(attempts.size(), 2u);
  // A second backoff, given the same flags as the failures above, serves as the reference: one
  // call for each gap, in order.
  Backoff backoff;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attempts[i] - attempts[i - 1], backoff.readNextDelay(true, false));
  }
  // At 0, 0.1, 0.3, 0.7, 1.5 and 3.1 s, then every 3 s: 18 attempts in 40 s.
  EXPECT_EQ(attempts.size(), 18u);
}

}  // namespace
}  // namespace aim::live
