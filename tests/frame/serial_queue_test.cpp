/*
 * Runs items and repeating timers on a real SerialQueue, whose thread is not the test's, and
 * checks their order, deadlines and cancelling. Items hand numbers to a Collector, and the test's
 * thread blocks in waitFor until enough have come, so the checks read a finished list instead of
 * sleeping. Each test declares its Collector before its queue, so the queue is destroyed first.
 */
#include "frame/serial_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace aim {
namespace {

// Collects values from the queue's thread and lets the test wait for a number of them.
class Collector {
 public:
  void add(int value) {
    {
      std::lock_guard lock(mutex);
      values.push_back(value);
    }
    changed.notify_all();
  }
  // Returns the values once there are count of them, or what there is after a generous bound.
  std::vector<int> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait, so values added earlier count. A timeout is
    // not reported: the caller sees it as a list shorter than count.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= count; });
    return values;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> values;
};

TEST(SerialQueue, RunsItemsOneAtATimeInDeadlineThenSubmissionOrder) {
  Collector collector;
  SerialQueue queue("org.audio-input-monitor.test");
  std::thread::id worker;
  queue.submit([&] {
    // Written before add takes the mutex that waitFor takes too, so the test's thread can read
    // worker afterwards without a lock of its own.
    worker = std::this_thread::get_id();
    collector.add(0);
  });
  queue.submitAfter(0.02, [&] { collector.add(3); });
  queue.submitAfter(0.01, [&] { collector.add(2); });
  queue.submit([&] { collector.add(1); });
  EXPECT_EQ(collector.waitFor(4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, DelayedItemRunsNoEarlierThanItsDeadline) {
  Collector collector;
  SerialQueue queue("org.audio-input-monitor.test");
  // Read before submitting, so the measured span cannot come out shorter than the delay. Only a
  // lower bound is checked, as a busy machine may run the item late.
  const Nanoseconds submitted = queue.now();
  Nanoseconds ranAt = 0;
  queue.submitAfter(0.05, [&] {
    ranAt = queue.now();
    collector.add(1);
  });
  ASSERT_EQ(collector.waitFor(1).size(), 1u);
  EXPECT_GE(ranAt - submitted, toNanoseconds(0.05));
}

TEST(SerialQueue, TimerCancelledOnTheQueueRunsNoMoreHandlers) {
  Collector collector;
  SerialQueue queue("org.audio-input-monitor.test");
  RepeatingTimer timer;
  int ticks = 0;
  // Started from within an item, so timer is assigned and cancelled on the queue's thread, and no
  // tick can run before the assignment is done.
  queue.submit([&] {
    timer = queue.startRepeating(0.001, [&] {
      collector.add(++ticks);
      if (ticks == 3) timer.cancel();
    });
  });
  ASSERT_EQ(collector.waitFor(3).size(), 3u);
  // A marker submitted after the cancel runs after any tick that could still be queued.
  queue.submitAfter(0.01, [&] { collector.add(-1); });
  // A tick after the cancel would put 4 where -1 is expected.
  EXPECT_EQ(collector.waitFor(4), (std::vector<int>{1, 2, 3, -1}));
}

TEST(SerialQueue, TimersStartedAndCancelledFromAnotherThreadLeaveTheLastOneTicking) {
  Collector collector;
  SerialQueue queue("org.audio-input-monitor.test");
  for (int cycle = 0; cycle < 200; ++cycle) {
    // The handle dies at the end of each cycle, on the test's thread, while the queue's thread may
    // be about to tick.
    RepeatingTimer timer = queue.startRepeating(0.0005, [&] { collector.add(0); });
  }
  RepeatingTimer timer = queue.startRepeating(0.001, [&] { collector.add(1); });
  std::vector<int> seen;
  // Cancelled timers may have added some zeros, so only ones are counted. Each round waits for at
  // least one more value and fails if none comes within the bound.
  while (std::count(seen.begin(), seen.end(), 1) < 3) {
    const std::size_t before = seen.size();
    seen = collector.waitFor(before + 1);
    ASSERT_GT(seen.size(), before) << "the last timer stopped ticking";
  }
}

}  // namespace
}  // namespace aim
