// The input device watch: the list of devices that can record, each carrying one listener
// on its running state.
#pragma once

#include "tracking/monitor.h"

namespace aim {

// Rebuilds inputDevices from the service's device list and moves the running-state
// registrations onto it, one per device.
void listenToInputDevices(Monitor& monitor);

}  // namespace aim
