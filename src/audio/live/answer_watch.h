// Tells a sound server that has stopped answering from a monitor that had no CPU to read its
// answer. A connection awaits answers (its handshake and first listing, a round trip); how long
// the server has kept silent is counted in the time the connection's own thread slept, as the
// kernel's scheduler counts it (/proc/thread-self/schedstat): a thread blocked on the server's
// socket wakes as soon as anything arrives, so its sleep is the server's silence, while the time
// it ran, or waited for a CPU on a busy machine, is the monitor's own delay and never counts.
// A wait begins on the connection's own thread once its request has gone out, and what the
// thread waits for while it handles an answer (a lock, a name being read) is no silence either.
// Free of any sound-server library.
#pragma once

#include <optional>

#include "audio/live/connection.h"

namespace aim::live {

// Before the first picture of a server, a silence this long lets the monitor's first line go out
// without it: a local server answers in about a millisecond, and a person would notice more.
inline constexpr Nanoseconds kFirstAnswerSilence = 500'000'000;
// A silence this long while an answer is awaited gives the server up (it is stopped or hung).
inline constexpr Nanoseconds kReplySilence = 2'000'000'000;
// An answer awaited this long, in the thread's own time (asleep or running, not waiting for a
// CPU), is given up however much else the server sent meanwhile: a server that talks without
// ever answering is as good as none. A slow relay's whole handshake takes a fraction of it.
inline constexpr Nanoseconds kMostAnswerWait = 10'000'000'000;

// A thread's clocks at one moment. Threading: a value.
struct ThreadTimes {
  // CLOCK_MONOTONIC.
  Nanoseconds now = 0;
  // How long the thread has run on a CPU, and how long it has waited for one while runnable,
  // since it started.
  Nanoseconds running = 0;
  Nanoseconds waitingForCpu = 0;
};

// The scheduler's statistics of one thread, read from any thread.
// Threading: open() on the thread measured; read() from any thread once it returned.
class ThreadClock {
 public:
  ThreadClock() = default;
  ~ThreadClock();
  ThreadClock(const ThreadClock&) = delete;
  ThreadClock& operator=(const ThreadClock&) = delete;

  // Opens the calling thread's statistics. Where they cannot be read (a kernel without them,
  // /proc not mounted) the thread counts as always asleep: silence is then the time that passed,
  // as it is on an idle machine.
  void open();
  bool isOpen() const { return fd >= 0; }
  ThreadTimes read() const;

 private:
  int fd = -1;
};

// What a wait has come to, and what to do about it. Threading: a value.
struct AnswerVerdict {
  // The first picture is still awaited and the server has been silent kFirstAnswerSilence: tell
  // the owner, once.
  bool isFirstSilence = false;
  // Give the server up.
  bool isGivenUp = false;
  // When to judge again, in time from now; nothing when nothing is awaited.
  std::optional<Nanoseconds> nextCheckIn;
};

// The answers one connection awaits, from its start to its end.
// Threading: one thread at a time (the connection's loop thread, or one holding its loop's lock).
class AnswerWatch {
 public:
  // Tells, as it ends, that the server was heard: made at the top of each callback that the
  // server's word brings, so that the time the callback itself takes counts as no silence.
  class Hearing {
   public:
    explicit Hearing(AnswerWatch& watch) : watch(watch) {}
    ~Hearing() { watch.hear(readMonotonicNow()); }
    Hearing(const Hearing&) = delete;
    Hearing& operator=(const Hearing&) = delete;

   private:
    AnswerWatch& watch;
  };

  // An answer is awaited from times on, unless one already was; returns whether the wait began
  // now (the caller then judges it readFirstCheckIn() from now). Called on the connection's
  // thread once the request has gone out: before that, the server has nothing to answer.
  bool begin(const ThreadTimes& times);
  // Something came from the server at now (CLOCK_MONOTONIC): its silence starts again.
  void hear(Nanoseconds now);
  // Nothing is awaited any more.
  void end();
  bool isAwaiting() const { return start.has_value(); }

  // Judges the wait at times; isFirstPictureAwaited: the connection has published nothing yet.
  AnswerVerdict check(const ThreadTimes& times, bool isFirstPictureAwaited);
  // At the watchdog's time, on the connection's thread, while an answer is awaited: begins its
  // wait (the request has gone out by now), or judges it.
  AnswerVerdict judge(const ThreadTimes& times, bool isFirstPictureAwaited) {
    if (begin(times)) return {.nextCheckIn = readFirstCheckIn(isFirstPictureAwaited)};
    return check(times, isFirstPictureAwaited);
  }
  // When a wait that begins now is first judged.
  static Nanoseconds readFirstCheckIn(bool isFirstPictureAwaited) {
    return isFirstPictureAwaited ? kFirstAnswerSilence : kReplySilence;
  }

 private:
  // When the wait began, and the times read at the last judgement.
  std::optional<ThreadTimes> start;
  ThreadTimes last;
  // The silence counted up to last.
  Nanoseconds silence = 0;
  // When the server was last heard, if it was since last.
  std::optional<Nanoseconds> heardAt;
  bool hasToldFirstSilence = false;
};

}  // namespace aim::live
