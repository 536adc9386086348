// Which sound server the live service serves, decided from what answers rather than from what is
// installed, and how long it waits before trying a server again. Free of threads and clocks.
#pragma once

#include <optional>

#include "audio/live/connection.h"
#include "frame/work_queue.h"

namespace aim::live {

// The two ways to a server: PipeWire's own protocol, and the PulseAudio protocol through libpulse
// (PulseAudio itself, or PipeWire's pulse server).
enum class BackendId { pipeWire, pulse };

// What the service knows of one backend at a moment.
struct BackendView {
  // Configured, and its library is not known to be missing.
  bool isAvailable = false;
  // An attempt is under way that has neither published nor failed yet.
  bool isConnecting = false;
  // Its last attempt failed, or there was nothing to try (no socket): no answer is coming now.
  bool hasFailed = false;
  // Connected: identified and published at least once.
  bool isUp = false;
  // What the server said it is, once up.
  std::optional<ServerKind> kind;
  // The last snapshot lists a device.
  bool hasDevices = false;
  // When it was last lost while it was served; read for PipeWire only (see chooseServer).
  std::optional<Nanoseconds> lostWhileServedAt;
};

struct Choice {
  // The backend whose snapshots the service serves; none: an empty system.
  std::optional<BackendId> served;
  // The backends to keep connected or to try.
  bool wantsPipeWire = false;
  bool wantsPulse = false;
  // When the choice may change though nothing else does: the end of PipeWire's restart grace.
  std::optional<Nanoseconds> reviewAt;
  friend bool operator==(const Choice&, const Choice&) = default;
};

// A PipeWire that the user or systemd restarts is back within about a second; the rest leaves room
// for a loaded machine. Its pulse server may stay up meanwhile, answering as PipeWire's: waiting
// this long before trying it keeps a restart of PipeWire from loading libpulse.
inline constexpr Nanoseconds kPipeWireRestartGrace = 5'000'000'000;

// Decides, given what is served now. A served backend stays served while it is up: the choice is
// made again only once it is lost. Until then:
// - PipeWire is served natively once it has an audio device, or once PipeWire's pulse server
//   answers (it is then the desktop's audio server even before its devices appear);
// - PulseAudio itself is served through libpulse (a PipeWire daemon beside it, with no audio
//   devices, only shares screens);
// - PipeWire's pulse server is served through libpulse only when PipeWire's own protocol cannot
//   be reached;
// - PipeWire is tried first and libpulse only once PipeWire has answered without devices or
//   failed, so that a PipeWire desktop never loads libpulse;
// - a served PipeWire that was lost less than kPipeWireRestartGrace before now is restarting: its
//   failures do not count yet, and once it answers it is served again, devices or not (it is the
//   same desktop's server, whose session manager may not have made them again yet).
Choice chooseServer(Nanoseconds now, std::optional<BackendId> served, const BackendView& pipeWire,
                    const BackendView& pulse);

// The delays between one backend's failed attempts. Threading: one thread at a time.
class Backoff {
 public:
  // A restarted server is found within a tenth of a second.
  static constexpr Nanoseconds kFirstDelay = 100'000'000;
  // While no server answers and nothing tells when one might (no socket to watch, or a server
  // that was reached but then failed), the service tries at most once every few seconds.
  static constexpr Nanoseconds kLastDelay = 3'000'000'000;
  // While the socket is watched and could not be reached, a server that starts wakes the service
  // through the watch; attempts then only catch a server found some other way, and may be rare.
  static constexpr Nanoseconds kWatchedLastDelay = 30'000'000'000;

  // Returns the delay before the next attempt, after one that failed; reached: a server answered
  // that attempt; isWatched: the server's socket is watched.
  Nanoseconds readNextDelay(bool reached, bool isWatched);
  // Starts again from the first delay: after a connection, or when the socket appears.
  void reset() { delay = kFirstDelay; }

 private:
  Nanoseconds delay = kFirstDelay;
};

// When one backend may be tried next: after a failed attempt, once its backoff's delay is over;
// at once when its socket may have appeared (a wake-up), with the delays started again. It is kept
// while the backend is not wanted, so that a backend that falls in and out of favour is never tried
// more often than its delays allow. Threading: one thread at a time.
class RetrySchedule {
 public:
  // Returns whether an attempt may start at now.
  bool isDue(Nanoseconds now) const {
    return isWakePending || !retryAt.has_value() || *retryAt <= now;
  }
  // Returns when the next attempt was planned for, once one failed; nothing while none did.
  std::optional<Nanoseconds> readRetryAt() const { return retryAt; }

  // An attempt starts: a wake-up it answers is taken, and the delays start again.
  void begin();
  // The attempt failed at now (or there was nothing to try); reached: a server answered it;
  // isWatched: the socket is watched. A wake-up that came meanwhile makes the next one due at once.
  void fail(Nanoseconds now, bool reached, bool isWatched);
  // The socket may have appeared: the next attempt is due at once, even during one under way.
  void wake() { isWakePending = true; }
  // Connected: the delays start again from the first.
  void reset();

 private:
  Backoff backoff;
  // Nothing: due at once (not tried yet, or an attempt is under way or connected).
  std::optional<Nanoseconds> retryAt;
  bool isWakePending = false;
};

}  // namespace aim::live
