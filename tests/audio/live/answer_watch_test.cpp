// How a connection judges an awaited answer: on virtual thread times, a server's silence is the
// time its thread slept with nothing heard; the time it ran or waited for a CPU never counts.
#include "audio/live/answer_watch.h"

#include <gtest/gtest.h>

namespace aim::live {
namespace {

constexpr Nanoseconds kMillisecond = 1'000'000;

// A connection's thread on virtual time: it sleeps, runs, or waits for a CPU.
struct VirtualThread {
  ThreadTimes times{.now = 1'000 * kMillisecond};

  void sleep(Nanoseconds duration) { times.now += duration; }
  void wait(Nanoseconds duration) {
    times.now += duration;
    times.waitingForCpu += duration;
  }
  void run(Nanoseconds duration) {
    times.now += duration;
    times.running += duration;
  }
};

TEST(AnswerWatch, TellsTheFirstSilenceAtHalfASecondAndGivesUpAtTwo) {
  VirtualThread thread;
  AnswerWatch watch;
  ASSERT_TRUE(watch.begin(thread.times));
  EXPECT_EQ(AnswerWatch::readFirstCheckIn(true), kFirstAnswerSilence);

  thread.sleep(kFirstAnswerSilence - kMillisecond);
  AnswerVerdict verdict = watch.check(thread.times, true);
  EXPECT_FALSE(verdict.isFirstSilence);
  EXPECT_EQ(verdict.nextCheckIn, kMillisecond);

  thread.sleep(kMillisecond);
  verdict = watch.check(thread.times, true);
  EXPECT_TRUE(verdict.isFirstSilence);
  EXPECT_FALSE(verdict.isGivenUp);
  EXPECT_EQ(verdict.nextCheckIn, kReplySilence - kFirstAnswerSilence);

  thread.sleep(kReplySilence - kFirstAnswerSilence - kMillisecond);
  verdict = watch.check(thread.times, true);
  EXPECT_FALSE(verdict.isFirstSilence) << "told once";
  EXPECT_FALSE(verdict.isGivenUp);
  thread.sleep(kMillisecond);
  EXPECT_TRUE(watch.check(thread.times, true).isGivenUp);
}

// A monitor starved of CPU: its thread, woken by the server's answer, waits seconds to run. That
// is no silence, however long it lasts.
TEST(AnswerWatch, NeverCountsTheTimeTheThreadWaitedForACpu) {
  VirtualThread thread;
  AnswerWatch watch;
  watch.begin(thread.times);
  thread.sleep(kMillisecond);  // the server answers in a millisecond
  thread.wait(5'000 * kMillisecond);
  thread.run(kMillisecond);
  const AnswerVerdict verdict = watch.check(thread.times, true);
  EXPECT_FALSE(verdict.isFirstSilence);
  EXPECT_FALSE(verdict.isGivenUp);
  EXPECT_EQ(verdict.nextCheckIn, kFirstAnswerSilence - kMillisecond);
}

TEST(AnswerWatch, CountsSilenceOnlyFromWhatWasLastHeard) {
  VirtualThread thread;
  AnswerWatch watch;
  watch.begin(thread.times);
  thread.sleep(300 * kMillisecond);
  watch.hear(thread.times.now);
  thread.sleep(200 * kMillisecond);
  AnswerVerdict verdict = watch.check(thread.times, true);
  EXPECT_FALSE(verdict.isFirstSilence);
  EXPECT_EQ(verdict.nextCheckIn, kFirstAnswerSilence - 200 * kMillisecond);
  thread.sleep(300 * kMillisecond);
  EXPECT_TRUE(watch.check(thread.times, true).isFirstSilence);
}

// Heard at some moment between two judgements: all the time the thread was busy meanwhile is
// taken to come after it, so that silence is never counted too long.
TEST(AnswerWatch, TakesTheBusyTimeAroundAnAnswerAsSilenceNever) {
  VirtualThread thread;
  AnswerWatch watch;
  watch.begin(thread.times);
  thread.wait(400 * kMillisecond);
  thread.run(kMillisecond);
  watch.hear(thread.times.now);
  thread.sleep(450 * kMillisecond);
  const AnswerVerdict verdict = watch.check(thread.times, true);
  EXPECT_FALSE(verdict.isFirstSilence);
  EXPECT_EQ(verdict.nextCheckIn, kFirstAnswerSilence - (450 - 401) * kMillisecond);
}

TEST(AnswerWatch, TellsNoFirstSilenceOnceAPictureWasPublished) {
  VirtualThread thread;
  AnswerWatch watch;
  watch.begin(thread.times);
  EXPECT_EQ(AnswerWatch::readFirstCheckIn(false), kReplySilence);
  thread.sleep(kFirstAnswerSilence);
  const AnswerVerdict verdict = watch.check(thread.times, false);
  EXPECT_FALSE(verdict.isFirstSilence);
  EXPECT_EQ(verdict.nextCheckIn, kReplySilence - kFirstAnswerSilence);
}

// A server that sends something all the time and never the answer is given up once the answer
// was awaited long enough in the thread's own time; its waits for a CPU do not count there either.
TEST(AnswerWatch, GivesUpAnAnswerAwaitedTooLongHoweverMuchElseCame) {
  VirtualThread thread;
  AnswerWatch watch;
  watch.begin(thread.times);
  const Nanoseconds step = 100 * kMillisecond;
  for (Nanoseconds waited = 0; waited + step < kMostAnswerWait; waited += step) {
    thread.sleep(step / 2);
    thread.wait(step);  // not counted
    thread.run(step / 2);
    watch.hear(thread.times.now);
    ASSERT_FALSE(watch.check(thread.times, true).isGivenUp) << waited;
  }
  thread.sleep(step);
  watch.hear(thread.times.now);
  EXPECT_TRUE(watch.check(thread.times, true).isGivenUp);
}

// The watchdog's first turn begins the wait, its later ones judge it.
TEST(AnswerWatch, JudgesAWaitFromItsBeginning) {
  VirtualThread thread;
  AnswerWatch watch;
  thread.wait(800 * kMillisecond);  // the request was sent; the thread waited to run again
  AnswerVerdict verdict = watch.judge(thread.times, true);
  EXPECT_TRUE(watch.isAwaiting());
  EXPECT_EQ(verdict.nextCheckIn, kFirstAnswerSilence);
  EXPECT_FALSE(verdict.isFirstSilence);
  thread.sleep(kFirstAnswerSilence);
  verdict = watch.judge(thread.times, true);
  EXPECT_TRUE(verdict.isFirstSilence);
  EXPECT_EQ(verdict.nextCheckIn, kReplySilence - kFirstAnswerSilence);
}

TEST(AnswerWatch, BeginsOnceAndEndsWhenTheAnswerCame) {
  VirtualThread thread;
  AnswerWatch watch;
  EXPECT_FALSE(watch.check(thread.times, true).nextCheckIn.has_value()) << "nothing awaited";
  ASSERT_TRUE(watch.begin(thread.times));
  thread.sleep(400 * kMillisecond);
  EXPECT_FALSE(watch.begin(thread.times)) << "the wait goes on from its start";
  thread.sleep(100 * kMillisecond);
  EXPECT_TRUE(watch.check(thread.times, true).isFirstSilence);

  watch.end();
  EXPECT_FALSE(watch.isAwaiting());
  watch.hear(thread.times.now);
  thread.sleep(3'000 * kMillisecond);
  EXPECT_FALSE(watch.check(thread.times, false).isGivenUp) << "nothing awaited";
  ASSERT_TRUE(watch.begin(thread.times));
  thread.sleep(kReplySilence - kMillisecond);
  EXPECT_FALSE(watch.check(thread.times, false).isGivenUp) << "a new wait counts anew";
}

}  // namespace
}  // namespace aim::live
