// What the test recorders say and hear: answer lines on stdout, flushed at once for the harness
// that waits on them, and command lines from stdin.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace aim::testing {

inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The stamp of "ready <ns>", on the clock the harness reads its own stamps from.
inline long long readMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Reads what fd has and hands each whole line to obey, keeping a partial one in pending for the
// next read. Returns false once the input has ended (or failed).
template <typename Obey>
bool readCommands(int fd, std::string& pending, const Obey& obey) {
  char buffer[256];
  const ssize_t count = read(fd, buffer, sizeof(buffer));
  if (count <= 0) return false;
  pending.append(buffer, std::size_t(count));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string command = pending.substr(0, end);
    pending.erase(0, end + 1);
    obey(command);
  }
  return true;
}

}  // namespace aim::testing
