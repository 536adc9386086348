/*
 * Sums waiting time over a process's threads; the meter keeps one such sum per process and later
 * adds up the growth.
 */
#include "support/cpu_wait.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace aim::testing {

std::int64_t readCpuWait(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return 0;
  std::int64_t waited = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    // Time on a CPU, time waiting for one, and time slices, in that order.
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    std::int64_t running = 0;
    std::int64_t waiting = 0;
    // A thread that ended after being listed fails to read and adds nothing.
    if (schedstat >> running >> waiting) waited += waiting;
  }
  closedir(directory);
  return waited;
}

CpuWaitMeter::CpuWaitMeter(std::vector<pid_t> processIds) : pids(std::move(processIds)) {
  // Reads pids because processIds is already moved from; before shares its indexes.
  for (const pid_t pid : pids) before.push_back(readCpuWait(pid));
}

std::chrono::nanoseconds CpuWaitMeter::readWaited() const {
  std::int64_t waited = 0;
  for (std::size_t index = 0; index < pids.size(); ++index) {
    const std::int64_t now = readCpuWait(pids[index]);
    // Ended threads can shrink a sum: 900 before and 400 now adds 0, not -500, which would cancel
    // other processes' waits.
    if (now > before[index]) waited += now - before[index];
  }
  return std::chrono::nanoseconds(waited);
}

}  // namespace aim::testing
