/*
 * Moves the running-state listener from the old device list to a freshly read one, which keeps
 * just the devices with input streams.
 */
#include "tracking/device_watch.h"

#include <algorithm>

namespace aim {

void listenToInputDevices(Monitor& monitor) {
  // Removal needs the old list, so it comes before the replacement; a device in both lists then
  // ends up registered once, not twice.
  for (const AudioObjectID device : monitor.inputDevices) {
    monitor.service.removePropertyListenerBlock(device, runningAddress, monitor.queue,
                                                monitor.runningListener);
  }
  auto devices = readObjectList(monitor.service, systemObject, kAudioHardwarePropertyDevices);
  std::erase_if(devices,
                [&](AudioObjectID device) { return !hasInputStreams(monitor.service, device); });
  monitor.inputDevices = std::move(devices);
  for (const AudioObjectID device : monitor.inputDevices) {
    monitor.service.addPropertyListenerBlock(device, runningAddress, monitor.queue,
                                             monitor.runningListener);
  }
}

}  // namespace aim
