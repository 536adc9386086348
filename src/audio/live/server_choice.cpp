/*
 * Decides which backend to serve from the facts passed in alone, and times the attempts on each
 * backend. An attempt goes from begin() to fail() or reset(). A wake() may come at any point and
 * is kept as a flag until one of those three clears it.
 */
#include "audio/live/server_choice.h"

#include <algorithm>

namespace aim::live {

Choice chooseServer(Nanoseconds now, std::optional<BackendId> served, const BackendView& pipeWire,
                    const BackendView& pulse) {
  const auto isUp = [&](BackendId id) {
    return (id == BackendId::pipeWire ? pipeWire : pulse).isUp;
  };
  if (served.has_value() && !isUp(*served)) served.reset();
  const std::optional<Nanoseconds> graceEnd =
      pipeWire.lostWhileServedAt.has_value()
          ? std::optional(*pipeWire.lostWhileServedAt + kPipeWireRestartGrace)
          : std::nullopt;
  // The end is exclusive: lost at 10 s, PipeWire counts as restarting at 14.9 s but no longer at
  // 15 s.
  const bool isPipeWireRestarting = graceEnd.has_value() && now < *graceEnd;
  if (!served.has_value()) {
    const bool isPulseTheServer = pulse.isUp && pulse.kind == ServerKind::pulseAudio;
    const bool isPulsePipeWires = pulse.isUp && pulse.kind == ServerKind::pipeWire;
    const bool isPipeWireUnreachable =
        !pipeWire.isAvailable || (pipeWire.hasFailed && !isPipeWireRestarting);
    if (pipeWire.isUp && (pipeWire.hasDevices || isPulsePipeWires || isPipeWireRestarting)) {
      served = BackendId::pipeWire;
    } else if (isPulseTheServer || (isPulsePipeWires && isPipeWireUnreachable)) {
      served = BackendId::pulse;
    }
  }
  if (served.has_value()) {
    return {.served = served,
            .wantsPipeWire = served == BackendId::pipeWire,
            .wantsPulse = served == BackendId::pulse};
  }
  // PipeWire has yet to answer: not tried yet, under way, or restarting.
  const bool isPipeWireAwaited =
      pipeWire.isAvailable && !pipeWire.isUp && (!pipeWire.hasFailed || isPipeWireRestarting);
  return {
      .served = std::nullopt,
      .wantsPipeWire = pipeWire.isAvailable,
      .wantsPulse = pulse.isAvailable && (pulse.isConnecting || pulse.isUp || !isPipeWireAwaited),
      .reviewAt = isPipeWireRestarting && pipeWire.isAvailable ? graceEnd : std::nullopt};
}

Nanoseconds Backoff::readNextDelay(bool reached, bool isWatched) {
  const Nanoseconds last = isWatched && !reached ? kWatchedLastDelay : kLastDelay;
  // Unwatched failures wait 100, 200, 400, 800, 1600, then 3000 ms each time. The cap is applied
  // on reading too, since it can shrink between calls: a delay grown to 12.8 s while watched is
  // cut to 3 s once a server was reached.
  const Nanoseconds next = std::min(delay, last);
  delay = std::min(next * 2, last);
  return next;
}

void RetrySchedule::begin() {
  if (isWakePending) backoff.reset();
  isWakePending = false;
  retryAt.reset();
}

void RetrySchedule::fail(Nanoseconds now, bool reached, bool isWatched) {
  // begin() cleared earlier wake-ups, so this one came during the attempt, which may have looked
  // too early.
  if (isWakePending) {
    isWakePending = false;
    backoff.reset();
    retryAt = now;
    return;
  }
  retryAt = now + backoff.readNextDelay(reached, isWatched);
}

void RetrySchedule::reset() {
  backoff.reset();
  retryAt.reset();
  isWakePending = false;
}

}  // namespace aim::live
