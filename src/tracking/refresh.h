// Refresh scheduling: a burst of delayed attempts after every notification, and a poll while
// an input device runs.
#pragma once

#include "tracking/monitor.h"

namespace aim {

// Starts a new burst: polling is updated, older bursts are voided, and attempts are scheduled
// at each of retryDelays.
void refresh(Monitor& monitor);

// Starts the poll timer when an input device runs and none is there; stops it, reporting at
// once, when none runs.
void updatePolling(Monitor& monitor);

}  // namespace aim
