// One connection to a PipeWire server through its own protocol (libpipewire, loaded at run
// time): it mirrors the server's graph on a loop thread that all connections share, and hands its
// owner a snapshot of devices and processes at each round-trip reply.
#pragma once

#include <memory>

#include "audio/live/connection.h"
#include "audio/live/live_service.h"

namespace aim::pipewire {

// Starts one attempt to connect to the PipeWire server that libpipewire finds from the
// environment (never starting one). Returns null when libpipewire cannot be loaded or the attempt
// fails at once (no socket, a refused one); then the owner hears nothing. Otherwise every later
// failure is reported as lose(reached = true): the server's socket took the connection. The
// connection does not retry.
// Threading: call it, and destroy what it returns, on the owner's thread. The owner's calls come
// on the connection's thread with its loop locked, and the destructor waits for a call under way:
// they must not wait for the owner's thread.
std::unique_ptr<live::Connection> connectToPipeWire(live::ConnectionOwner& owner);

// Returns the way to a PipeWire server for the live service, with the socket libpipewire tries
// first, as this process's environment names it.
live::Backend makePipeWireBackend();

}  // namespace aim::pipewire
