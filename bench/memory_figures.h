// A process's memory as the benchmarks print it, from /proc/PID/smaps_rollup.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>

namespace aim::bench {

struct MemoryFigures {
  long residentKb = -1;  // RSS: every page mapped in, shared ones included
  long uniqueKb = -1;    // USS: the pages no other process maps (private clean + dirty)
  // The pages this process wrote and no other maps (heap, stacks, relocated data): unlike USS,
  // it does not depend on what other processes map the same files.
  long dirtyKb = -1;
};

// Returns -1 for a figure the process's rollup does not give (it has ended, say).
inline MemoryFigures readMemory(pid_t pid) {
  MemoryFigures figures;
  long privateClean = -1;
  long privateDirty = -1;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    const auto readKb = [&](const char* key, long& value) {
      if (line.starts_with(key)) value = std::stol(line.substr(std::strlen(key)));
    };
    readKb("Rss:", figures.residentKb);
    readKb("Private_Clean:", privateClean);
    readKb("Private_Dirty:", privateDirty);
  }
  if (privateClean >= 0 && privateDirty >= 0) figures.uniqueKb = privateClean + privateDirty;
  figures.dirtyKb = privateDirty;
  return figures;
}

}  // namespace aim::bench
