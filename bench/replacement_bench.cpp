// Measures how long a program that replaces its recording stream leaves its application without
// one: from the moment its old stream stops recording (it ends while it records, the program
// staying) to the moment its new one records, for programs that make their stream anew as they
// start (PortAudio through ALSA's pulse plugin, and sox through it where it is installed), on
// PulseAudio and on PipeWire as the monitor sees each (PulseAudio's own events; PipeWire's nodes
// and links, natively), idle and with busy loops on the cores. The monitor holds a stream that
// ended while its client stays for the replacement grace: this is what that grace must cover.
// Prints figures; asserts nothing.
//
// Usage: replacement_bench [--runs=N] [--busy=N,N...]
// Each program is started N times per count of busy loops, records for a moment and is ended.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/link_watch.h"
#include "support/sound_server.h"

namespace {

using aim::testing::ChildProcess;
using aim::testing::formatGapFigures;
using aim::testing::LinkWatch;
using aim::testing::PipeWireBuild;
using aim::testing::readGaps;
using aim::testing::readMonotonicNanoseconds;
using aim::testing::RecordingChange;
using aim::testing::ServerKind;
using aim::testing::ServerSetup;
using aim::testing::SoundServer;
using std::chrono::milliseconds;

// Long enough for every program to have made its last stream, short enough for many runs.
constexpr milliseconds kRecordFor{800};
// What a server still announces after a program ended comes within this.
constexpr milliseconds kSettle{300};
constexpr milliseconds kEventPoll{2};

struct Options {
  int runs = 20;
  std::vector<int> busyCounts = {0, 2};
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--runs=")) {
      options.runs = std::stoi(argument.substr(7));
    } else if (argument.starts_with("--busy=")) {
      options.busyCounts.clear();
      std::istringstream counts(argument.substr(7));
      for (std::string count; std::getline(counts, count, ',');) {
        options.busyCounts.push_back(std::stoi(count));
      }
    }
  }
  return options;
}

// A program that replaces its stream: its command, and how it is ended (its input closed, or
// SIGINT as Ctrl-C).
struct Program {
  const char* name;
  std::vector<std::string> command;
  bool endsAtEndOfInput = false;
};

std::vector<Program> listPrograms() {
  std::vector<Program> programs = {{"PyAudio", {"/usr/bin/python3", AIM_PORTAUDIO_RECORDER}, true}};
  const auto isInstalled = [](const char* path) { return std::ifstream(path).good(); };
  if (isInstalled("/usr/bin/sox")) {
    programs.push_back({"sox", {"sox", "-q", "-t", "alsa", "default", "-n"}});
  }
  return programs;
}

void endProgram(ChildProcess& program, const Program& kind) {
  if (kind.endsAtEndOfInput) {
    program.closeInput();
  } else {
    program.signal(SIGINT);
  }
  program.waitForExit(milliseconds(5000));
}

// A program's replacements: from its old stream's end to its new stream recording, and to its
// new stream being announced.
struct Gaps {
  std::vector<std::int64_t> untilRecording;
  std::vector<std::int64_t> untilAnnounced;
};

// PulseAudio: the gap from a recording stream's removal to the next stream's announcement,
// within one run of the program (its last removal is its end). PulseAudio links a stream as it
// makes it, and these programs make theirs uncorked: it records as it is announced.
Gaps measureOnPulseAudio(const SoundServer& server, const Program& kind, int runs) {
  std::vector<std::int64_t> gaps;
  for (int run = 0; run < runs; ++run) {
    ChildProcess events = server.startProgram({"pactl", "subscribe"}, {});
    std::this_thread::sleep_for(milliseconds(100));
    ChildProcess program = server.startClient(kind.command);
    std::int64_t removedAt = -1;
    const auto until = std::chrono::steady_clock::now() + kRecordFor;
    for (std::string line; std::chrono::steady_clock::now() < until;) {
      if (!events.readLine(line, kEventPoll)) continue;
      const std::int64_t at = readMonotonicNanoseconds();
      if (line.find("on source-output") == std::string::npos) continue;
      if (line.find("'remove'") != std::string::npos) {
        removedAt = at;
      } else if (line.find("'new'") != std::string::npos && removedAt >= 0) {
        gaps.push_back(at - removedAt);
        removedAt = -1;
      }
    }
    endProgram(program, kind);
  }
  return {.untilRecording = gaps, .untilAnnounced = gaps};
}

// Returns, for each time the watched nodes stopped and started recording again, how long after
// the stop the node that started was announced (0 when it was there before).
std::vector<std::int64_t> readAppearanceGaps(const std::vector<RecordingChange>& changes,
                                             const std::vector<std::int64_t>& appearances) {
  std::vector<std::int64_t> gaps;
  std::int64_t stoppedAt = -1;
  for (const RecordingChange& change : changes) {
    if (!change.isRecording) {
      stoppedAt = change.at;
      continue;
    }
    if (stoppedAt < 0) continue;
    std::int64_t appearedAt = stoppedAt;
    for (const std::int64_t at : appearances) {
      if (at <= change.at) appearedAt = std::max(stoppedAt, at);
    }
    gaps.push_back(appearedAt - stoppedAt);
    stoppedAt = -1;
  }
  return gaps;
}

// PipeWire: as its nodes and links tell it, the gap in which the program's stream nodes (named
// after ALSA's plugin) record nothing, within one run, and how soon after the old one stopped the
// new one was announced.
Gaps measureOnPipeWire(const SoundServer& server, const Program& kind, int runs) {
  Gaps gaps;
  LinkWatch watch("ALSA plug-in");
  if (!watch.start()) return gaps;
  for (int run = 0; run < runs; ++run) {
    ChildProcess program = server.startClient(kind.command);
    std::this_thread::sleep_for(kRecordFor);
    // The changes up to here: the program's end is no gap.
    const std::vector<RecordingChange> changes = watch.takeChanges();
    const std::vector<std::int64_t> recording = readGaps(changes);
    const std::vector<std::int64_t> appearing =
        readAppearanceGaps(changes, watch.takeAppearances());
    gaps.untilRecording.insert(gaps.untilRecording.end(), recording.begin(), recording.end());
    gaps.untilAnnounced.insert(gaps.untilAnnounced.end(), appearing.begin(), appearing.end());
    endProgram(program, kind);
    std::this_thread::sleep_for(kSettle);
    watch.takeChanges();
    watch.takeAppearances();
  }
  return gaps;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  std::vector<ServerSetup> setups = {{.kind = ServerKind::pulseAudio},
                                     {.kind = ServerKind::pipeWire}};
  if (aim::testing::hasFetchedPipeWire()) {
    setups.push_back({.kind = ServerKind::pipeWire, .server = PipeWireBuild::fetched});
  }
  std::printf(
      "Milliseconds from a stream's end until its replacement records, and until it is "
      "announced\n");
  std::printf(
      "| server | program | busy loops | replacements seen | records: min | median | p95 "
      "| max | announced: min | median | p95 | max |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const ServerSetup& setup : setups) {
    SoundServer server(setup);
    std::string error;
    if (!server.start(error)) {
      std::fprintf(stderr, "replacement_bench: %s\n", error.c_str());
      return 1;
    }
    server.useFromThisProcess();
    // ALSA's default device as the pulse plugin, read from the clients' HOME.
    std::ofstream(server.runtimeDirectory() + "/.asoundrc") << "pcm.!default { type pulse }\n"
                                                               "ctl.!default { type pulse }\n";
    for (const int busy : options.busyCounts) {
      const auto loops = server.startBusyLoops(busy);
      for (const Program& program : listPrograms()) {
        const Gaps gaps = setup.kind == ServerKind::pulseAudio
                              ? measureOnPulseAudio(server, program, options.runs)
                              : measureOnPipeWire(server, program, options.runs);
        std::printf("| %s | %s | %d | %zu in %d runs | %s | %s |\n",
                    aim::testing::nameOf(setup).c_str(), program.name, busy,
                    gaps.untilRecording.size(), options.runs,
                    formatGapFigures(gaps.untilRecording).c_str(),
                    formatGapFigures(gaps.untilAnnounced).c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
