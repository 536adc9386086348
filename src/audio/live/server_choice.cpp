#include "audio/live/server_choice.h"

#include <algorithm>

namespace aim::live {

Choice chooseServer(std::optional<BackendId> served, const BackendView& pipeWire,
                    const BackendView& pulse) {
  const auto isUp = [&](BackendId id) {
    return (id == BackendId::pipeWire ? pipeWire : pulse).isUp;
  };
  if (served.has_value() && !isUp(*served)) served.reset();
  if (!served.has_value()) {
    const bool isPulseTheServer = pulse.isUp && pulse.kind == ServerKind::pulseAudio;
    const bool isPulsePipeWires = pulse.isUp && pulse.kind == ServerKind::pipeWire;
    const bool isPipeWireUnreachable = !pipeWire.isAvailable || pipeWire.hasFailed;
    if (pipeWire.isUp && (pipeWire.hasDevices || isPulsePipeWires)) {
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
  // PipeWire has yet to answer: not tried yet, or under way.
  const bool isPipeWireAwaited = pipeWire.isAvailable && !pipeWire.isUp && !pipeWire.hasFailed;
  return {
      .served = std::nullopt,
      .wantsPipeWire = pipeWire.isAvailable,
      .wantsPulse = pulse.isAvailable && (pulse.isConnecting || pulse.isUp || !isPipeWireAwaited)};
}

Nanoseconds Backoff::readNextDelay(bool reached, bool isWatched) {
  const Nanoseconds last = isWatched && !reached ? kWatchedLastDelay : kLastDelay;
  const Nanoseconds next = std::min(delay, last);
  delay = std::min(next * 2, last);
  return next;
}

}  // namespace aim::live
