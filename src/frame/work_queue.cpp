#include "frame/work_queue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace aim {

struct RepeatingTimer::State {
  // These four under the queue's timerMutex, once the timer is started.
  Nanoseconds period = 0;
  Nanoseconds deadline = 0;
  // When the tick waiting in the queue runs: before the deadline when the timer took over a
  // cancelled one's tick.
  Nanoseconds tickAt = 0;
  // The handler runs: it is not replaced meanwhile.
  bool isRunning = false;
  Work handler;
  std::atomic<bool> cancelled{false};
};

Nanoseconds toNanoseconds(double seconds) { return std::llround(seconds * 1e9); }

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
  if (this != &other) {
    cancel();
    state = std::move(other.state);
  }
  return *this;
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  if (state) {
    state->cancelled = true;
    state.reset();
  }
}

bool RepeatingTimer::isActive() const { return state != nullptr; }

void WorkQueue::submit(Work work) { submitAt(now(), std::move(work)); }

void WorkQueue::submitAfter(double seconds, Work work) {
  submitAt(now() + toNanoseconds(seconds), std::move(work));
}

RepeatingTimer WorkQueue::startRepeating(double interval, Work handler) {
  const Nanoseconds period = std::max<Nanoseconds>(toNanoseconds(interval), 1);
  Work replaced;  // destroyed once the lock is released: it may hold a timer of its own
  RepeatingTimer timer;
  std::lock_guard lock(timerMutex);
  const Nanoseconds deadline = now() + period;
  timer.state = findCancelledBefore(deadline);
  const bool isTakenOver = timer.state != nullptr;
  if (isTakenOver) {
    replaced = std::move(timer.state->handler);
  } else {
    timer.state = std::make_shared<RepeatingTimer::State>();
    timer.state->tickAt = deadline;
  }
  timer.state->period = period;
  timer.state->deadline = deadline;
  timer.state->handler = std::move(handler);
  timer.state->cancelled = false;
  if (!isTakenOver) {
    waitingTimers.push_back(timer.state);
    scheduleTick(timer.state);
  }
  return timer;
}

WorkQueue::TimerState WorkQueue::findCancelledBefore(Nanoseconds deadline) const {
  for (const TimerState& timer : waitingTimers) {
    if (timer->cancelled && !timer->isRunning && timer->tickAt <= deadline) return timer;
  }
  return nullptr;
}

void WorkQueue::forget(const TimerState& timer) {
  waitingTimers.erase(std::find(waitingTimers.begin(), waitingTimers.end(), timer));
}

void WorkQueue::scheduleTick(TimerState timer) {
  const Nanoseconds at = timer->tickAt;
  submitAt(at, [this, timer = std::move(timer)]() mutable { runTick(std::move(timer)); });
}

void WorkQueue::runTick(TimerState timer) {
  {
    std::lock_guard lock(timerMutex);
    if (timer->cancelled) {
      forget(timer);
      return;
    }
    // Taken over from a cancelled timer: its own first deadline is still to come.
    if (timer->deadline > timer->tickAt) {
      timer->tickAt = timer->deadline;
      scheduleTick(std::move(timer));
      return;
    }
    timer->isRunning = true;
  }
  timer->handler();
  std::lock_guard lock(timerMutex);
  timer->isRunning = false;
  if (timer->cancelled) {
    forget(timer);
    return;
  }
  // Fixed period: the next deadline follows the previous one, not the moment the handler ran;
  // periods missed while the queue was busy are folded into one tick.
  const Nanoseconds present = now();
  timer->deadline += timer->period;
  if (timer->deadline < present) {
    timer->deadline += ((present - timer->deadline) / timer->period + 1) * timer->period;
  }
  timer->tickAt = timer->deadline;
  scheduleTick(std::move(timer));
}

}  // namespace aim
