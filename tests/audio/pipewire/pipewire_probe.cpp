// A program that holds one native PipeWire connection and nothing else, for the tests that need
// it in a process of its own (nothing on standard error) and for the footprint benchmark. Prints
// "inputs <count> <CLOCK_MONOTONIC ns> [ids...]" after the first snapshot and each time the set
// of recording processes changes, and "lost" when the connection ends; exits when its standard
// input closes (status 1 when it could not connect at all).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipewire/pipewire_connection.h"

namespace {

using aim::live::ServerSnapshot;

long long readMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Threading: its calls come from the connection's thread, one at a time.
class PrintingOwner final : public aim::live::ConnectionOwner {
 public:
  void identify(aim::live::Connection&, aim::live::ServerKind) override {}
  void publish(aim::live::Connection&, std::shared_ptr<const ServerSnapshot> snapshot) override {
    const long long now = readMonotonicNanoseconds();
    std::vector<std::string> ids;
    for (const auto& [id, process] : snapshot->processes) {
      if (process.isRunningInput) ids.push_back(process.bundleId);
    }
    std::sort(ids.begin(), ids.end());
    if (ids == last) return;
    last = ids;
    std::string line = "inputs " + std::to_string(ids.size()) + " " + std::to_string(now);
    for (const std::string& id : ids) line += " " + id;
    std::puts(line.c_str());
    std::fflush(stdout);
  }
  void fallSilent(aim::live::Connection&) override {}
  void lose(aim::live::Connection&, bool) override {
    std::puts("lost");
    std::fflush(stdout);
  }

 private:
  std::optional<std::vector<std::string>> last;
};

}  // namespace

int main() {
  PrintingOwner owner;
  std::unique_ptr<aim::live::Connection> connection = aim::pipewire::connectToPipeWire(owner);
  if (connection == nullptr) {
    std::puts("failed");
    return 1;
  }
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  connection.reset();
  return 0;
}
