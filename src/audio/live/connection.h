// One connection to one sound server, from the first attempt to its loss, and what it tells the
// live service that owns it. Each backend (libpulse, libpipewire) makes its own kind; the service
// decides which server to serve, and which connections to keep.
#pragma once

#include <time.h>

#include <memory>

#include "audio/live/snapshot.h"
#include "frame/work_queue.h"

namespace aim::live {

// How a connection names itself to the server, whichever backend makes it.
inline constexpr char kClientName[] = "audio-input-monitor";
inline constexpr char kApplicationId[] = "org.audio-input-monitor";

// The clock of the mirrors' relink grace: CLOCK_MONOTONIC, which PipeWire's loop timers count
// on too.
inline Nanoseconds readMonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What a server that answered is: PulseAudio itself, or PipeWire (natively, or its PulseAudio
// protocol server).
enum class ServerKind { pulseAudio, pipeWire };

// Threading: created on the owner's thread or one it waits on, destroyed on the owner's, never
// on the connection's own; its calls to the owner come from its own thread.
class Connection {
 public:
  // Disconnects and stops the connection's thread; once it returns, no call to the owner comes.
  virtual ~Connection() = default;
  // Asks the server for a round trip, unless one is under way, and loses the connection (as a
  // reached server) when no answer comes within the connection's reply timeout: a stopped server
  // is given up even while nothing else is asked of it. Does nothing once the connection is lost.
  // Threading: never from the connection's own thread, and never while holding a lock that its
  // calls to the owner take: it takes the connection's loop lock.
  virtual void requestRoundTrip() = 0;
};

// Threading: each call comes from the connection's own thread, one at a time per connection.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // The server answered and told what it is; comes once, before the connection's first snapshot.
  virtual void identify(Connection& from, ServerKind kind) = 0;
  // A complete, consistent picture of the server, after the burst of events that made it.
  virtual void publish(Connection& from, std::shared_ptr<const ServerSnapshot> snapshot) = 0;
  // Before the first picture, the server kept silent for kFirstAnswerSilence while the
  // connection awaited it (counted as answer_watch.h counts it, never in time the monitor waited
  // for a CPU): no picture is to be waited for any longer. Comes at most once; the connection
  // goes on, and may still publish or be lost.
  virtual void fallSilent(Connection& from) = 0;
  // The connection failed or was lost; reached tells whether a server answered at all (and then
  // hung, refused or went away). Comes once and last: the connection then only waits to be
  // destroyed.
  virtual void lose(Connection& from, bool reached) = 0;
};

}  // namespace aim::live
