#include "tracking/refresh.h"

namespace aim {

namespace {

void attemptRefresh(Monitor& monitor, std::int64_t generation, std::size_t index) {
  if (generation != monitor.refreshGeneration) return;
  const InputList inputs = readInputs(monitor.service);
  // Hold back only while a device runs with no process marked as recording yet: the service
  // may not have caught up, and a later attempt looks again.
  if (inputs.empty() && index + 1 < retryDelays.size() &&
      isAnyInputRunning(monitor.service, monitor.inputDevices)) {
    return;
  }
  ++monitor.refreshGeneration;
  report(monitor.reportLine, inputs);
}

}  // namespace

void refresh(Monitor& monitor) {
  updatePolling(monitor);
  const std::int64_t generation = ++monitor.refreshGeneration;
  for (std::size_t index = 0; index < retryDelays.size(); ++index) {
    monitor.queue.submitAfter(retryDelays[index], [&monitor, generation, index] {
      attemptRefresh(monitor, generation, index);
    });
  }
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
