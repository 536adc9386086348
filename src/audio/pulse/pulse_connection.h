// A connection to a PulseAudio-protocol sound server (PulseAudio, or PipeWire's pulse server)
// through libpulse, loaded at run time. It mirrors the server's sinks, sources, clients and
// recording streams on a libpulse main-loop thread of its own, and publishes a snapshot of them
// to its owner once the replies of each burst of events are in.
#pragma once

#include <memory>

#include "audio/live/connection.h"
#include "audio/live/live_service.h"

namespace aim::pulse {

// Starts connecting, the way every libpulse client finds its server, and never starts one.
// Returns null when libpulse cannot be loaded or the attempt fails at once (no server there).
std::unique_ptr<live::Connection> connectToPulse(live::ConnectionOwner& owner);

// Returns the way to a PulseAudio-protocol server for the live service, with the socket libpulse
// looks for first, as this process's environment names it.
live::Backend makePulseBackend();

}  // namespace aim::pulse
