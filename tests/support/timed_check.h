// A timed check whose verdict does not depend on how busy the machine is. A delay under its bound
// passes. Over it, the check fails unless the processes that make the delay (the program under
// test and the server) waited for a CPU at least as long as the bound was overshot: then the
// machine, not the program, may have been slow, and the test is skipped with its figures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/cpu_wait.h"

namespace aim::testing {

inline long long countMilliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

inline void expectWithinBound(std::chrono::nanoseconds delay, std::chrono::milliseconds bound,
                              const CpuWaitMeter& meter, const std::string& what) {
  if (delay < bound) return;
  const std::chrono::nanoseconds waited = meter.readWaited();
  const std::string figures = what + " took " + std::to_string(countMilliseconds(delay)) +
                              " ms, over its bound of " + std::to_string(bound.count()) +
                              " ms; its processes waited " +
                              std::to_string(countMilliseconds(waited)) + " ms for a CPU";
  if (waited >= delay - bound) GTEST_SKIP() << "the machine was too busy to tell: " << figures;
  ADD_FAILURE() << figures;
}

}  // namespace aim::testing
