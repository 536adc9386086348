#include "tracking/refresh.h"

namespace aim {

namespace {

// Runs attempt index of the burst with this generation, which started at start.
void attemptRefresh(Monitor& monitor, std::int64_t generation, Nanoseconds start,
                    std::size_t index) {
  if (generation != monitor.refreshGeneration) return;
  const InputList inputs = readInputs(monitor.service);
  // Hold back only while a device runs with no process marked as recording yet: the service
  // may not have caught up, and a later attempt looks again.
  if (inputs.empty() && index + 1 < retryDelays.size() &&
      isAnyInputRunning(monitor.service, monitor.inputDevices)) {
    // Each attempt schedules the next, still counted from the refresh: a burst that a newer one
    // voids leaves one item on the queue, not one per delay (rapid changes would pile up items
    // for 2 s, and memory).
    monitor.queue.submitAt(start + toNanoseconds(retryDelays[index + 1]),
                           [&monitor, generation, start, index] {
                             attemptRefresh(monitor, generation, start, index + 1);
                           });
    return;
  }
  ++monitor.refreshGeneration;
  report(monitor.reportLine, inputs);
}

}  // namespace

void refresh(Monitor& monitor) {
  updatePolling(monitor);
  const std::int64_t generation = ++monitor.refreshGeneration;
  const Nanoseconds start = monitor.queue.now();
  monitor.queue.submitAt(start + toNanoseconds(retryDelays[0]), [&monitor, generation, start] {
    attemptRefresh(monitor, generation, start, 0);
  });
}

void updatePolling(Monitor& monitor) {
  if (isAnyInputRunning(monitor.service, monitor.inputDevices)) {
    if (monitor.pollTimer) return;
    monitor.pollTimer = monitor.queue.startRepeating(pollInterval, [&monitor] {
      report(monitor.reportLine, readInputs(monitor.service));
      updatePolling(monitor);
    });
    return;
  }
  if (!monitor.pollTimer) return;
  monitor.pollTimer.reset();
  report(monitor.reportLine, readInputs(monitor.service));
}

}  // namespace aim
