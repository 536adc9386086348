// Counts the wake-ups (voluntary context switches of all threads) of a process holding the live
// audio service over ten seconds: with no server, and with an idle private server.
// Usage: pulse_idle none|pulseaudio|pipewire
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "audio/pulse/pulse_service.h"
#include "support/sound_server.h"

namespace {

constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kWindow = std::chrono::seconds(10);

long readWakeUps() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  closedir(tasks);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "none";
  aim::testing::SoundServer server(mode == "pipewire" ? aim::testing::ServerKind::pipeWire
                                                      : aim::testing::ServerKind::pulseAudio);
  std::string error;
  if (mode != "none" && !server.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server.useFromThisProcess();
  aim::PulseAudioService service;
  std::this_thread::sleep_for(kSettle);
  const long before = readWakeUps();
  std::this_thread::sleep_for(kWindow);
  std::printf("%s: %ld wake-ups in %lld s\n", mode.c_str(), readWakeUps() - before,
              static_cast<long long>(kWindow.count()));
  return 0;
}
