// The work queue's test twin: it only does work when the test turns the crank. Its virtual
// clock starts at 0 and moves only in advance(); each item runs with the clock at its own
// deadline, and items due at the same moment run in submission order.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "frame/work_queue.h"

namespace aim {

// Threading: single-threaded; every call comes from the test's thread.
class ManualQueue final : public WorkQueue {
 public:
  Nanoseconds now() const override { return clock; }

  // Runs everything due at the present moment, including what those items submit for it.
  void runDue() { advanceTo(clock); }
  // Moves the clock forward by seconds, running what falls due on the way, in order.
  void advance(double seconds) { advanceTo(clock + toNanoseconds(seconds)); }
  // Moves the clock forward by seconds and runs nothing: the queue was busy meanwhile, and what
  // fell due runs late, at the next runDue or advance.
  void stall(double seconds) { clock += toNanoseconds(seconds); }
  // Returns how many items wait, due or not.
  std::size_t countPending() const { return items.size(); }

  void submitAt(Nanoseconds deadline, Work work) override;

 private:
  void advanceTo(Nanoseconds target);

  Nanoseconds clock = 0;
  std::uint64_t nextSequence = 0;
  std::map<std::pair<Nanoseconds, std::uint64_t>, Work> items;
};

}  // namespace aim
