#include "audio/live/answer_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "audio/live/connection.h"

namespace aim::live {
namespace {

// Returns the number at the start of text, and moves text past it and the space after it.
Nanoseconds takeNumber(const char*& text, const char* end) {
  Nanoseconds value = 0;
  const auto [next, error] = std::from_chars(text, end, value);
  if (error != std::errc()) return 0;
  text = next < end ? next + 1 : next;
  return value;
}

}  // namespace

ThreadClock::~ThreadClock() {
  if (fd >= 0) close(fd);
}

void ThreadClock::open() {
  if (fd >= 0) close(fd);
  // Its first two fields: nanoseconds on a CPU, nanoseconds runnable and waiting for one.
  fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
}

ThreadTimes ThreadClock::read() const {
  ThreadTimes times{.now = readMonotonicNow()};
  if (fd < 0) return times;
  char text[96];
  const ssize_t size = pread(fd, text, sizeof text, 0);
  if (size <= 0) return times;
  const char* at = text;
  const char* end = text + size;
  times.running = takeNumber(at, end);
  times.waitingForCpu = takeNumber(at, end);
  return times;
}

bool AnswerWatch::begin(const ThreadTimes& times) {
  if (start.has_value()) return false;
  start = times;
  last = times;
  silence = 0;
  heardAt.reset();
  return true;
}

void AnswerWatch::hear(Nanoseconds now) {
  if (start.has_value()) heardAt = now;
}

void AnswerWatch::end() {
  start.reset();
  heardAt.reset();
}

AnswerVerdict AnswerWatch::check(const ThreadTimes& times, bool isFirstPictureAwaited) {
  AnswerVerdict verdict;
  if (!start.has_value()) return verdict;
  // Heard since the last judgement: only the time after that can be silence, and all the time the
  // thread was busy since the last judgement is taken to come after it, so that silence is never
  // counted too long.
  const Nanoseconds passed = std::max<Nanoseconds>(times.now - heardAt.value_or(last.now), 0);
  const Nanoseconds busy =
      (times.running - last.running) + (times.waitingForCpu - last.waitingForCpu);
  const Nanoseconds slept = std::clamp<Nanoseconds>(passed - busy, 0, passed);
  silence = heardAt.has_value() ? slept : silence + slept;
  heardAt.reset();
  last = times;
  const Nanoseconds waited =
      (times.now - start->now) - (times.waitingForCpu - start->waitingForCpu);

  const bool isFirstSilenceDue = isFirstPictureAwaited && !hasToldFirstSilence;
  if (isFirstSilenceDue && silence >= kFirstAnswerSilence) {
    hasToldFirstSilence = true;
    verdict.isFirstSilence = true;
  }
  if (silence >= kReplySilence || waited >= kMostAnswerWait) {
    verdict.isGivenUp = true;
    return verdict;
  }
  // Neither grows faster than time passes: no threshold is reached before this.
  Nanoseconds next = std::min(kReplySilence - silence, kMostAnswerWait - waited);
  if (isFirstPictureAwaited && !hasToldFirstSilence) {
    next = std::min(next, kFirstAnswerSilence - silence);
  }
  verdict.nextCheckIn = next;
  return verdict;
}

}  // namespace aim::live
