// What one native PipeWire connection costs, in a program that holds nothing else
// (aim_pipewire_probe), next to `pactl subscribe` on the same private server (PipeWire with its
// pulse server): resident (RSS) and unique (USS = Private_Clean + Private_Dirty) memory after
// the first snapshot and after recorder cycles, and the time from a recorder's stream being ready
// to the probe's line that reports it. Prints figures; asserts nothing.
//
// Usage: pipewire_footprint [cycles]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory_figures.h"
#include "support/sound_server.h"

namespace {

using aim::bench::MemoryFigures;
using aim::bench::readMemory;
using aim::testing::ChildProcess;
using aim::testing::ServerKind;
using aim::testing::SoundServer;
using std::chrono::milliseconds;

// Bounds for one step against a local server, which answers in milliseconds.
constexpr milliseconds kStepTimeout{5000};
constexpr int kDefaultCycles = 200;

// Reads the probe's lines until one starts with prefix; returns it, or "" on timeout.
std::string readUntil(ChildProcess& probe, const std::string& prefix) {
  for (std::string line; probe.readLine(line, kStepTimeout);) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

void printMemory(const char* moment, const char* process, const MemoryFigures& memory) {
  std::printf("%-22s %-38s RSS %6ld kB  USS %6ld kB\n", moment, process, memory.residentKb,
              memory.uniqueKb);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : kDefaultCycles;
  SoundServer server(ServerKind::pipeWire);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  ChildProcess probe = server.startProgram({AIM_PIPEWIRE_PROBE}, {});
  ChildProcess defaultProbe = server.startProgram(
      {AIM_PIPEWIRE_PROBE}, {.extraEnvironment = {"PIPEWIRE_CONFIG_NAME=client.conf"}});
  ChildProcess subscriber = server.startProgram({"pactl", "subscribe"}, {});
  if (readUntil(probe, "inputs 0").empty() || readUntil(defaultProbe, "inputs 0").empty()) {
    std::fprintf(stderr, "the probe did not connect\n");
    return 1;
  }
  const auto printAll = [&](const char* moment) {
    printMemory(moment, "probe (one connection)", readMemory(probe.pid()));
    printMemory(moment, "probe with the default client.conf", readMemory(defaultProbe.pid()));
    printMemory(moment, "pactl subscribe", readMemory(subscriber.pid()));
  };
  printAll("after the first list");

  std::vector<double> latencies;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::string id = "org.example.Cycle" + std::to_string(cycle);
    aim::testing::Recorder recorder =
        server.startNativeRecorder({.clientProperties = {{"application.id", id}}});
    const std::int64_t ready = recorder.waitUntilReady(kStepTimeout);
    const std::string line = readUntil(probe, "inputs 1 ");
    if (ready < 0 || line.empty() || !line.ends_with(" " + id)) {
      std::fprintf(stderr, "cycle %d: not seen (%s)\n", cycle, line.c_str());
      return 1;
    }
    latencies.push_back(double(std::strtoll(line.c_str() + 9, nullptr, 10) - ready) / 1e6);
    recorder.process().stop();
    if (readUntil(probe, "inputs 0 ").empty()) {
      std::fprintf(stderr, "cycle %d: end not seen\n", cycle);
      return 1;
    }
    readUntil(defaultProbe, "inputs 0 ");
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "recorder ready -> probe's line over %d cycles: min %.2f ms, median %.2f ms, "
        "p95 %.2f ms, max %.2f ms\n",
        cycles, latencies.front(), latencies[latencies.size() / 2],
        latencies[latencies.size() * 95 / 100], latencies.back());
  }
  const std::string after = "after " + std::to_string(cycles) + " cycles";
  printAll(after.c_str());
  return 0;
}
