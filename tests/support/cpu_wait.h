// How long processes were kept from running on a busy machine: the time their threads spent
// runnable but waiting for a CPU, as the kernel's scheduler statistics count it
// (/proc/PID/task/TID/schedstat). A timed check uses it to tell a slow program from a slow
// machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace aim::testing {

// Returns the nanoseconds the process's threads have waited for a CPU, all of them together;
// 0 for a process that is gone or whose figures cannot be read.
std::int64_t readCpuWait(pid_t pid);

// Measures, from its making, how long a set of processes waited for a CPU.
// Threading: one thread at a time.
class CpuWaitMeter {
 public:
  explicit CpuWaitMeter(std::vector<pid_t> processIds);
  // Returns the time the processes have waited since the meter was made. A process's threads
  // that ended meanwhile take their figures with them: the result is a lower bound.
  std::chrono::nanoseconds readWaited() const;

 private:
  std::vector<pid_t> pids;
  std::vector<std::int64_t> before;
};

}  // namespace aim::testing
