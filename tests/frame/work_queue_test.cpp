/*
 * Checks the order, deadlines and repeating timers of ManualQueue on a clock that the tests move
 * themselves, so that times can be compared to the nanosecond. Work made by record notes its name
 * and the queue's time in ran, and comparing that whole list checks order, times and number of
 * runs at once. Delays are given in seconds and noted in nanoseconds, so 0.5 appears as 500000000.
 * The clock starts at 0; runDue runs what is due now, while advance moves time on and runs what
 * falls due on the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/manual_queue.h"

namespace aim {
namespace {

class ManualQueueTest : public ::testing::Test {
 protected:
  ManualQueue queue;
  std::vector<std::string> ran;

  Work record(std::string name) {
    // The name is copied into the work, which outlives this call, and the time is read when the
    // work runs, not when it is made.
    return [this, name] { ran.push_back(name + "@" + std::to_string(queue.now())); };
  }
};

TEST_F(ManualQueueTest, DoesNothingUntilTheCrankTurns) {
  queue.submit(record("a"));
  EXPECT_TRUE(ran.empty());
  queue.runDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"a@0"}));
}

TEST_F(ManualQueueTest, EqualDeadlinesRunInSubmissionOrder) {
  queue.submitAfter(0.5, record("first"));
  queue.submitAfter(0.5, record("second"));
  queue.submit(record("now"));
  queue.submitAfter(0.5, record("third"));
  queue.advance(0.5);
  EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "first@500000000", "second@500000000",
                                           "third@500000000"}));
}

// The two steps must add up to exactly 250000000 ns: if converting seconds lost a single
// nanosecond, the item would still be waiting after the second.
TEST_F(ManualQueueTest, DeadlinesAreMetExactlyAndNotBefore) {
  queue.submitAfter(0.25, record("a"));
  queue.advance(0.249999999);
  EXPECT_TRUE(ran.empty());
  queue.advance(0.000000001);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@250000000"}));
}

TEST_F(ManualQueueTest, EvenWhenSkippingAheadItemsRunInOrderAtTheirOwnDeadlines) {
  queue.submitAfter(2, record("late"));
  queue.submitAfter(1, [this] {
    ran.push_back("middle@" + std::to_string(queue.now()));
    // Counted from the moment this item runs, not from when the test turned the crank.
    queue.submitAfter(0.5, record("nested"));
  });
  // The clock stops at each deadline in turn: "middle" runs at 1 s and submits "nested" for 1.5 s,
  // which still comes before "late" at 2 s. Jumping straight to 10 s would have put "nested" at
  // 10.5 s, out of reach.
  queue.advance(10);
  EXPECT_EQ(
      ran, (std::vector<std::string>{"middle@1000000000", "nested@1500000000", "late@2000000000"}));
  // The clock ends at the full 10 s, although the last item ran at 2 s.
  EXPECT_EQ(queue.now(), 10'000'000'000);
}

TEST_F(ManualQueueTest, ItemsSubmittedForNowByARunningItemRunAfterIt) {
  queue.submit([this] {
    queue.submit(record("inner"));
    ran.push_back("outer");
  });
  // One call also runs what the running item submits for now; "inner" is submitted before "outer"
  // is noted, yet comes second.
  queue.runDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner@0"}));
}

TEST_F(ManualQueueTest, TimerFiresOncePerFixedPeriodStartingOnePeriodAfterStart) {
  // Moves the clock off zero, so that a period counted from the start of the timer (1 + 3 = 4 s)
  // differs from one counted from zero (3 s).
  queue.advance(1);
  RepeatingTimer timer = queue.startRepeating(3, record("tick"));
  queue.advance(2.999999999);
  EXPECT_TRUE(ran.empty());
  queue.advance(0.000000001);
  EXPECT_EQ(ran, (std::vector<std::string>{"tick@4000000000"}));
  queue.advance(6);
  EXPECT_EQ(ran,
            (std::vector<std::string>{"tick@4000000000", "tick@7000000000", "tick@10000000000"}));
}

TEST_F(ManualQueueTest, TimerCancelledInItsOwnHandlerNeverRunsAgain) {
  RepeatingTimer timer;
  int ticks = 0;
  // The handler refers to timer, which is assigned only when startRepeating returns; that is soon
  // enough, since ticks run only within advance.
  timer = queue.startRepeating(1, [&] {
    if (++ticks == 2) timer.cancel();
  });
  queue.advance(10);
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(timer.isActive());
  // The cancelled timer leaves no further tick waiting in the queue.
  EXPECT_EQ(queue.countPending(), 0u);
}

TEST_F(ManualQueueTest, DroppingTheTimerHandleStopsIt) {
  int ticks = 0;
  {
    RepeatingTimer timer = queue.startRepeating(1, [&] { ++ticks; });
    queue.advance(1);
  }
  queue.advance(10);
  EXPECT_EQ(ticks, 1);
}

TEST_F(ManualQueueTest, ReplacingATimerStopsTheOldOne) {
  std::vector<std::string> ticks;
  RepeatingTimer timer = queue.startRepeating(1, [&] { ticks.push_back("old"); });
  timer = queue.startRepeating(2, [&] { ticks.push_back("new"); });
  // The old timer would have ticked from 1 s on; the new one ticks at 2 s and at 4 s, the end of
  // the advance included.
  queue.advance(4);
  EXPECT_EQ(ticks, (std::vector<std::string>{"new", "new"}));
}

// Recordings that come and go start and cancel the poll timer each time: the cancelled timers'
// ticks must not pile up in the queue for a period each, and a timer started among them keeps
// its own period.
TEST_F(ManualQueueTest, TimerStartedWhileCancelledOnesTicksWaitKeepsItsPeriodAndOneTick) {
  for (int cycle = 0; cycle < 10; ++cycle) {
    RepeatingTimer timer = queue.startRepeating(3, record("cancelled"));
    queue.advance(0.05);
    timer.cancel();
    queue.advance(0.05);
  }
  // Ten cycles of 0.1 s bring the clock to 1 s, before even the first timer's tick was due at 3 s,
  // yet the ten share one waiting item.
  EXPECT_EQ(queue.countPending(), 1u);
  RepeatingTimer timer = queue.startRepeating(3, record("last"));
  EXPECT_EQ(queue.countPending(), 1u);
  // Ends at 7 s. The last timer started at 1 s, so it ticks at 4 s and 7 s, and not at 3 s, when
  // the first cancelled one would have.
  queue.advance(6);
  EXPECT_EQ(ran, (std::vector<std::string>{"last@4000000000", "last@7000000000"}));
}

TEST_F(ManualQueueTest, CancelledTimerWhoseTickComesLaterIsNotTakenOver) {
  RepeatingTimer slow = queue.startRepeating(10, record("slow"));
  slow.cancel();
  // Reusing the slow timer's waiting tick, due at 10 s, would hold back this one's first tick, due
  // at 1 s.
  RepeatingTimer fast = queue.startRepeating(1, record("fast"));
  queue.advance(2.5);
  EXPECT_EQ(ran, (std::vector<std::string>{"fast@1000000000", "fast@2000000000"}));
  queue.advance(10);
  // The clock is at 12.5 s, so the fast timer has ticked 12 times. A "slow" entry at 10 s would
  // make it 13.
  EXPECT_EQ(ran.size(), 12u);
  EXPECT_EQ(ran.back(), "fast@12000000000");
}

TEST_F(ManualQueueTest, TimerCancelledInItsOwnHandlerIsNotTakenOverWhileItRuns) {
  RepeatingTimer timer;
  timer = queue.startRepeating(1, [&] {
    timer.cancel();
    // Started at 1 s, inside the first tick, so its own first tick is due at 2 s.
    timer = queue.startRepeating(1, record("second"));
    // Still the first handler, whole: a timer taken over now would have replaced it.
    ran.push_back("first@" + std::to_string(queue.now()));
  });
  queue.advance(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"first@1000000000", "second@2000000000",
                                           "second@3000000000"}));
}

}  // namespace
}  // namespace aim
