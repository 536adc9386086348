// Measures the monitor program under parents that misbehave, against private servers, and prints
// figures: the unique memory of a monitor whose parent stops reading while recorders come and go;
// how long it takes to end when its input closes while its stdout is full with a line half
// written; its exit status when the parent closes its end of stdout and a line is due.
//
// Usage: parent_bench [stalled] [end] [closed] [--program=PATH] [--cycles=N] [--runs=N]
//                     [--servers=pulseaudio,pipewire]
// Without sections, all of them run. --program measures another build of the monitor (an older
// one, say); by default the one built here. Nothing here asserts anything; it only prints.
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "memory_figures.h"
#include "support/report_line.h"
#include "support/sound_server.h"

namespace {

using aim::bench::readMemory;
using aim::testing::ChildProcess;
using aim::testing::makeReportLine;
using aim::testing::OutputFiller;
using aim::testing::Recorder;
using aim::testing::recorderWithId;
using aim::testing::ServerKind;
using aim::testing::SoundServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds that only keep a broken run from hanging; the figures are far below them.
constexpr milliseconds kLineTimeout{6000};
constexpr milliseconds kReadyTimeout{5000};
// How long an end of input may take before the run drains the pipe to let the monitor go.
constexpr milliseconds kEndTimeout{5000};
// How often to look whether the monitor has written into a page the run freed, or has ended
// while the run drains the pipe.
constexpr milliseconds kPipePoll{10};
struct Options {
  std::vector<std::string> sections;
  std::vector<ServerKind> servers = {ServerKind::pulseAudio, ServerKind::pipeWire};
  std::string program = AIM_MONITOR_PROGRAM;
  int runs = 10;
  int cycles = 200;

  bool hasSection(const std::string& name) const {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  }
};

double readMillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool startServer(SoundServer& server) {
  std::string error;
  if (server.start(error)) return true;
  std::printf("%s did not start: %s\n", aim::testing::nameOf(server.kind()), error.c_str());
  return false;
}

// Starts the monitor and reads its first line; false when none came.
bool startMonitor(const SoundServer& server, const Options& options, ChildProcess& monitor) {
  monitor = server.startProgram({options.program}, {});
  std::string line;
  return monitor.readLine(line, kLineTimeout);
}

// Reads lines until this one; false when it does not come in time.
bool readUntil(ChildProcess& monitor, const std::string& expected) {
  std::string line;
  while (monitor.readLine(line, kLineTimeout)) {
    if (line == expected) return true;
  }
  return false;
}

void measureStalledParent(ServerKind kind, const Options& options) {
  SoundServer server(kind);
  ChildProcess monitor;
  if (!startServer(server) || !startMonitor(server, options, monitor)) return;
  // One cycle read as it comes: the memory before is that of a monitor serving its server.
  Recorder first = server.startRecorder(recorderWithId("org.bench.First"));
  first.waitUntilReady(kReadyTimeout);
  if (!readUntil(monitor, makeReportLine({"org.bench.First"}))) return;
  first.process().kill();
  if (!readUntil(monitor, makeReportLine({}))) return;
  const OutputFiller filler(monitor.pid());
  const long before = readMemory(monitor.pid()).uniqueKb;
  const int fillerLines = filler.fill();
  for (int cycle = 0; cycle < options.cycles; ++cycle) {
    Recorder recorder =
        server.startRecorder(recorderWithId("org.bench.Cycle" + std::to_string(cycle)));
    recorder.waitUntilReady(kReadyTimeout);
    recorder.process().kill();
  }
  Recorder present = server.startRecorder(recorderWithId("org.bench.Present"));
  present.waitUntilReady(kReadyTimeout);
  const long after = readMemory(monitor.pid()).uniqueKb;
  int linesAfterFiller = 0;
  std::string line;
  std::string last;
  for (int read = 0; read < fillerLines && monitor.readLine(line, kLineTimeout);) {
    if (OutputFiller::isFillerLine(line)) ++read;
  }
  // The rest comes at once, or within a refresh burst of the last recorder's start.
  while (monitor.readLine(line, milliseconds(2500))) {
    ++linesAfterFiller;
    last = line;
  }
  std::printf(
      "%s: a parent that stops reading (%d filler lines) while %d recorders come and go:\n"
      "  monitor USS %ld kB before, %ld kB after (%+ld kB); then %d lines, the last %s\n",
      aim::testing::nameOf(kind), fillerLines, options.cycles, before, after, after - before,
      linesAfterFiller,
      last == makeReportLine({"org.bench.Present"}) ? "the present state"
                                                    : ("\"" + last + "\"").c_str());
  std::fflush(stdout);
}

void measureEndWithFullPipe(ServerKind kind, const Options& options) {
  SoundServer server(kind);
  if (!startServer(server)) return;
  std::printf("%s: end of input with stdout full and a line half written (ms to exit, status):\n ",
              aim::testing::nameOf(kind));
  for (int run = 0; run < options.runs; ++run) {
    ChildProcess monitor;
    if (!startMonitor(server, options, monitor)) return;
    std::vector<Recorder> recorders;
    std::vector<std::string> identifiers;
    for (int i = 0; i < aim::testing::kLongLineIdentifiers; ++i) {
      identifiers.push_back(aim::testing::makeLongIdentifier(i));
      recorders.push_back(server.startRecorder(recorderWithId(identifiers.back())));
      recorders.back().waitUntilReady(kReadyTimeout);
    }
    if (!readUntil(monitor, makeReportLine(identifiers))) {
      std::printf(" (no line named every recorder)");
      continue;
    }
    const OutputFiller filler(monitor.pid());
    filler.fill();
    const int full = filler.countHeldBytes();
    std::string line;
    monitor.readLine(line, kLineTimeout);  // frees one page of the pipe
    recorders.back().process().kill();     // the next line is longer than that page
    const auto deadline = Clock::now() + kLineTimeout;
    while (filler.countHeldBytes() < full && Clock::now() < deadline) {
      std::this_thread::sleep_for(kPipePoll);
    }
    const auto start = Clock::now();
    monitor.closeInput();
    int signalNumber = 0;
    int status = monitor.waitForExit(kEndTimeout, &signalNumber);
    if (monitor.isStarted()) {
      const auto drained = Clock::now();
      while (monitor.isStarted()) {
        monitor.readLine(line, kPipePoll);
        status = monitor.waitForExit(milliseconds(0), &signalNumber);
      }
      std::printf(" >%.0f (ended %.1f ms after the pipe was drained, status %d)",
                  double(kEndTimeout.count()), readMillisecondsSince(drained), status);
    } else {
      std::printf(" %.1f (%d)", readMillisecondsSince(start), status);
    }
    std::fflush(stdout);
  }
  std::printf("\n");
}

void measureClosedOutput(ServerKind kind, const Options& options) {
  SoundServer server(kind);
  if (!startServer(server)) return;
  std::printf("%s: the parent closes its end of stdout, then a line is due (exit status):\n ",
              aim::testing::nameOf(kind));
  for (int run = 0; run < options.runs; ++run) {
    ChildProcess monitor;
    if (!startMonitor(server, options, monitor)) return;
    monitor.closeOutput();
    Recorder recorder = server.startRecorder(recorderWithId("org.bench.Due"));
    recorder.waitUntilReady(kReadyTimeout);
    int signalNumber = 0;
    const int status = monitor.waitForExit(kLineTimeout, &signalNumber);
    if (signalNumber != 0) {
      std::printf(" SIG%s", sigabbrev_np(signalNumber));
    } else if (monitor.isStarted()) {
      std::printf(" (still running)");
    } else {
      std::printf(" %d", status);
    }
    std::fflush(stdout);
  }
  std::printf("\n");
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--runs=")) {
      options.runs = std::stoi(argument.substr(7));
    } else if (argument.starts_with("--cycles=")) {
      options.cycles = std::stoi(argument.substr(9));
    } else if (argument.starts_with("--program=")) {
      options.program = argument.substr(10);
    } else if (argument.starts_with("--servers=")) {
      options.servers.clear();
      if (argument.find("pulseaudio") != std::string::npos) {
        options.servers.push_back(ServerKind::pulseAudio);
      }
      if (argument.find("pipewire") != std::string::npos) {
        options.servers.push_back(ServerKind::pipeWire);
      }
    } else {
      options.sections.push_back(argument);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A child that died must fail a write, not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  const Options options = parseOptions(argc, argv);
  std::printf("program: %s\n", options.program.c_str());
  for (const ServerKind kind : options.servers) {
    if (options.hasSection("stalled")) measureStalledParent(kind, options);
    if (options.hasSection("end")) measureEndWithFullPipe(kind, options);
    if (options.hasSection("closed")) measureClosedOutput(kind, options);
  }
  return 0;
}
