// Counts the wake-ups (voluntary context switches of all threads) of a process holding the live
// audio service over ten seconds: with no server, and with an idle private server. With "late",
// times instead how soon the service sees a private PulseAudio server that starts while it waits.
// Usage: pulse_idle none|pulseaudio|pipewire [seconds before counting]
//        pulse_idle late [runs] [seconds waited before each server start]
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/live/live_service.h"
#include "audio/pulse/pulse_connection.h"
#include "audio/queries.h"
#include "support/sound_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service's first connection attempts come in the first second; counting starts after them.
constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kWindow = std::chrono::seconds(10);
// Fine enough to time a wake-up that takes about a millisecond, coarse enough to leave the cores
// to the server that is starting.
constexpr auto kLatePollInterval = std::chrono::microseconds(200);
// A server starts in well under this; it only bounds a broken run.
constexpr auto kLateTimeout = std::chrono::seconds(40);
constexpr int kLateRuns = 10;
// Long enough for the reconnect backoff to take long steps, as it does for a server that
// starts well after the service.
constexpr auto kLateWait = std::chrono::seconds(8);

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

double toMilliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Starts a server while a fresh service waits for one; returns the time from the server's socket
// appearing to the service listing the server's two devices, or nothing on a failed run.
std::optional<Clock::duration> timeLateServer(std::chrono::seconds wait) {
  aim::testing::SoundServer server(aim::testing::ServerKind::pulseAudio);
  server.useFromThisProcess();
  const std::string socketPath = server.runtimeDirectory() + "/pulse/native";
  aim::live::LiveAudioService service{{.pulse = aim::pulse::makePulseBackend()}};
  std::this_thread::sleep_for(wait);
  std::optional<Clock::time_point> socketSeen;
  std::optional<Clock::duration> result;
  // The server is started from this thread: the harness ends its children when the thread that
  // started them ends, so the watching is done by the other one.
  std::thread watcher([&] {
    const auto deadline = Clock::now() + kLateTimeout;
    while (Clock::now() < deadline) {
      struct stat status {};
      if (!socketSeen && stat(socketPath.c_str(), &status) == 0) socketSeen = Clock::now();
      if (socketSeen && aim::readObjectList(service, aim::kAudioObjectSystemObject,
                                            aim::kAudioHardwarePropertyDevices)
                                .size() == 2) {
        result = Clock::now() - *socketSeen;
        return;
      }
      std::this_thread::sleep_for(kLatePollInterval);
    }
  });
  std::string error;
  if (!server.start(error)) std::fprintf(stderr, "%s\n", error.c_str());
  watcher.join();
  if (!result) {
    std::fprintf(stderr, "late: %s\n",
                 socketSeen ? "the service did not list the devices" : "no socket appeared");
  }
  return result;
}

int runLate(int runs, std::chrono::seconds wait) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const std::optional<Clock::duration> time = timeLateServer(wait);
    if (!time) return 1;
    times.push_back(toMilliseconds(*time));
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "late: socket to devices, %d runs after %lld s: min %.2f / median %.2f / max %.2f ms\n", runs,
      static_cast<long long>(wait.count()), times.front(), times[times.size() / 2], times.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "none";
  if (mode == "late") {
    return runLate(argc > 2 ? std::atoi(argv[2]) : kLateRuns,
                   argc > 3 ? std::chrono::seconds(std::atoi(argv[3])) : kLateWait);
  }
  const auto settle = argc > 2 ? std::chrono::seconds(std::atoi(argv[2])) : kSettle;
  aim::testing::SoundServer server(mode == "pipewire" ? aim::testing::ServerKind::pipeWire
                                                      : aim::testing::ServerKind::pulseAudio);
  std::string error;
  if (mode != "none" && !server.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server.useFromThisProcess();
  aim::live::LiveAudioService service{{.pulse = aim::pulse::makePulseBackend()}};
  std::this_thread::sleep_for(settle);
  const long before = readWakeUps();
  std::this_thread::sleep_for(kWindow);
  std::printf("%s: %ld wake-ups in %lld s, counted from %lld s after start\n", mode.c_str(),
              readWakeUps() - before, static_cast<long long>(kWindow.count()),
              static_cast<long long>(settle.count()));
  return 0;
}
