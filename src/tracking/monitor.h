// The monitor's state, kept in one place, and its start-up: listeners on the system's device
// and process lists, then the initial scan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/queries.h"
#include "audio/service.h"
#include "frame/report.h"
#include "frame/work_queue.h"

namespace aim {

// Delays of a refresh burst's attempts, counted from the refresh: the service may publish a
// running device a moment before the process that runs it.
constexpr std::array<double, 5> retryDelays = {0, 0.25, 0.5, 1, 2};
// Period of the poll that catches applications joining or leaving a device that already runs.
constexpr double pollInterval = 3.0;

constexpr AudioObjectPropertyAddress devicesAddress =
    propertyAddress(kAudioHardwarePropertyDevices);
constexpr AudioObjectPropertyAddress processesAddress =
    propertyAddress(kAudioHardwarePropertyProcessObjectList);
constexpr AudioObjectPropertyAddress runningAddress =
    propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);

// Everything the monitor knows. Created before the first listener is registered and kept as
// long as the queue may run its work. Threading: touched only on queue.
struct Monitor {
  Monitor(WorkQueue& queue, AudioService& service, LineOutput& output);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  WorkQueue& queue;
  AudioService& service;
  ReportLine reportLine;
  // Number of the newest refresh burst; raised by every refresh and every attempt that reports.
  std::int64_t refreshGeneration = 0;
  // Present exactly while polling.
  std::optional<RepeatingTimer> pollTimer;
  // The devices that can record, in the service's order, each carrying one runningListener.
  std::vector<AudioObjectID> inputDevices;
  // The one listener value registered on every input device, so removal finds it.
  AudioObjectPropertyListenerBlock runningListener;
};

// Registers the device-list and process-list listeners on the system object, then submits the
// initial scan. The registrations last as long as the service.
void startMonitor(Monitor& monitor);

}  // namespace aim
