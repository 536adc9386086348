// The serial work queue that all of the monitor's logic runs on, with delayed items and a
// repeating timer. Two implementations: SerialQueue (a thread on the monotonic clock) and
// ManualQueue (virtual time stepped by tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace aim {

using Work = std::function<void()>;

// A point on the monotonic clock, in nanoseconds since the queue's epoch.
using Nanoseconds = std::int64_t;

// Converts a delay in seconds to nanoseconds, rounded to the nearest.
Nanoseconds toNanoseconds(double seconds);

class WorkQueue;

// A repeating timer that runs its handler on a queue once per period. Cancelling it, or
// dropping the handle, stops it: once cancel() returns on the queue, no handler runs again.
// Threading: cancel() may be called from any thread.
class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  RepeatingTimer(RepeatingTimer&&) noexcept = default;
  RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  ~RepeatingTimer();

  // Stops the timer; does nothing when it is already stopped.
  void cancel();
  bool isActive() const;

 private:
  friend class WorkQueue;
  struct State;
  std::shared_ptr<State> state;
};

// A serial queue: items run one at a time, never overlapping, in deadline order; items with
// equal deadlines run in submission order. Submitted items are never cancelled.
// Threading: every member may be called from any thread.
class WorkQueue {
 public:
  virtual ~WorkQueue() = default;

  // Returns the present moment on this queue's clock.
  virtual Nanoseconds now() const = 0;

  // Runs work later on this queue, after what is running now.
  void submit(Work work);
  // Runs work on this queue no earlier than now plus the delay; a delay of 0 runs it as
  // soon as the queue is free.
  void submitAfter(double seconds, Work work);
  // Runs work on this queue no earlier than the deadline, on this queue's clock; a deadline
  // already past runs it as soon as the queue is free.
  virtual void submitAt(Nanoseconds deadline, Work work) = 0;
  // Starts a timer whose first deadline is now plus the interval, repeating with the same
  // fixed period and no leeway.
  RepeatingTimer startRepeating(double interval, Work handler);

 private:
  using TimerState = std::shared_ptr<RepeatingTimer::State>;

  // Submits the timer's next tick. Called with timerMutex held.
  void scheduleTick(TimerState timer);
  void runTick(TimerState timer);
  // Returns a cancelled timer whose tick waits and comes before the deadline, to be started
  // again; null when there is none. Called with timerMutex held.
  TimerState findCancelledBefore(Nanoseconds deadline) const;
  // Called with timerMutex held.
  void forget(const TimerState& timer);

  std::mutex timerMutex;
  // The timers whose next tick waits in the queue, cancelled or not. A cancelled timer's tick
  // waits until its deadline: a timer started in the meantime takes it over, so that timers
  // started and cancelled in quick succession (one per recording that comes and goes) keep one
  // tick and one handler waiting, not one of each per timer for up to a period.
  std::vector<TimerState> waitingTimers;
};

}  // namespace aim
