/*
 * Immediate, delayed and repeating work all comes down to submitAt. A repeating timer is a chain
 * of single items: each tick runs the handler, then queues the next. The handle and the queued
 * tick share one state, so the tick sees a cancellation even after the handle is gone.
 */
#include "frame/work_queue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace aim {

struct RepeatingTimer::State {
  Nanoseconds period = 0;
  Nanoseconds deadline = 0;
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
  auto state = std::make_shared<RepeatingTimer::State>();
  // At least 1 ns: a period of 0 would divide by zero when missed ticks are folded.
  state->period = std::max<Nanoseconds>(toNanoseconds(interval), 1);
  state->deadline = now() + state->period;
  state->handler = std::move(handler);
  scheduleTick(state);
  RepeatingTimer timer;
  timer.state = std::move(state);
  return timer;
}

void WorkQueue::scheduleTick(std::shared_ptr<RepeatingTimer::State> timer) {
  // Read before the capture below moves timer away, as the order of argument evaluation is
  // unspecified.
  const Nanoseconds deadline = timer->deadline;
  submitAt(deadline, [this, timer = std::move(timer)]() mutable {
    if (timer->cancelled) return;
    timer->handler();
    // The handler itself may have cancelled the timer.
    if (timer->cancelled) return;
    // Fixed period: the next deadline follows the previous one, not the moment the handler
    // ran; periods missed while the queue was busy are folded into one tick.
    const Nanoseconds present = now();
    // With period 3 and deadline 10, at present 20: 13 is past, so (7 / 3 + 1) * 3 = 9 is added,
    // giving 22.
    timer->deadline += timer->period;
    if (timer->deadline < present) {
      timer->deadline += ((present - timer->deadline) / timer->period + 1) * timer->period;
    }
    scheduleTick(std::move(timer));
  });
}

}  // namespace aim
