#include "tracking/monitor.h"

#include "tracking/device_watch.h"
#include "tracking/refresh.h"

namespace aim {

Monitor::Monitor(WorkQueue& queue, AudioService& service, LineOutput& output)
    : queue(queue),
      service(service),
      reportLine{.output = output},
      runningListener(makeListener(
          [this](std::uint32_t, const AudioObjectPropertyAddress*) { refresh(*this); })) {}

void startMonitor(Monitor& monitor) {
  const auto rescan = [&monitor] {
    listenToInputDevices(monitor);
    refresh(monitor);
  };
  // Both listeners come before the initial scan, so a change made while the scan waits on
  // the queue still brings its own notification.
  monitor.service.addPropertyListenerBlock(
      systemObject, devicesAddress, monitor.queue,
      makeListener([rescan](std::uint32_t, const AudioObjectPropertyAddress*) { rescan(); }));
  monitor.service.addPropertyListenerBlock(
      systemObject, processesAddress, monitor.queue,
      makeListener(
          [&monitor](std::uint32_t, const AudioObjectPropertyAddress*) { refresh(monitor); }));
  monitor.queue.submit(rescan);
}

}  // namespace aim
