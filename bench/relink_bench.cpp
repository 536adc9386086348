// Measures how long PipeWire and its session manager leave a moved recording unlinked: from the
// moment its node stops recording through an active link from an input device (or stops
// running) to the moment it does again, for moves made as desktops make them (through the pulse
// server with move-source-output, and natively with the target.object metadata), on an idle
// machine and with busy loops on every core. This is the gap the monitor's relink grace must
// cover. Prints figures; asserts nothing.
//
// Usage: relink_bench [--moves=N] [--busy=N,N...] [--fetched]
// Busy loops are plain shell loops, one per count, started before the moves and ended after.
// --fetched runs the newer PipeWire that scripts/fetch_pipewire.sh unpacks, with its own session
// manager, instead of the system's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/link_watch.h"
#include "support/sound_server.h"

namespace {

using aim::testing::LinkWatch;
using aim::testing::PipeWireBuild;
using aim::testing::readGaps;
using aim::testing::Recorder;
using aim::testing::ServerKind;
using aim::testing::SoundServer;
using std::chrono::milliseconds;

constexpr milliseconds kReadyTimeout{5000};
// A move is over, whatever its pace, well within this; the next one starts after it.
constexpr milliseconds kMoveSettle{1500};
constexpr milliseconds kSettlePoll{5};

struct Options {
  int moves = 30;
  std::vector<int> busyCounts = {0, 3};
  PipeWireBuild build = PipeWireBuild::system;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--moves=")) {
      options.moves = std::stoi(argument.substr(8));
    } else if (argument == "--fetched") {
      options.build = PipeWireBuild::fetched;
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

// Returns the index of the only recording stream on the pulse server, or "".
std::string readOnlyStreamIndex(const SoundServer& server) {
  std::string listing;
  if (server.runClient({"pactl", "list", "short", "source-outputs"}, &listing) != 0) return {};
  return listing.substr(0, listing.find('\t'));
}

void printGaps(const char* name, int busy, const std::vector<std::int64_t>& gaps, int moves) {
  std::printf("| %s | %d | %zu of %d | %s |\n", name, busy, gaps.size(), moves,
              aim::testing::formatGapFigures(gaps).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  // The tools and this process's own observer use the system's library: relinking is the
  // server's and its session manager's doing.
  SoundServer server(
      {.kind = ServerKind::pipeWire, .server = options.build, .library = PipeWireBuild::system});
  std::string error;
  if (!server.start(error) || !server.addSource("alt", error)) {
    std::fprintf(stderr, "relink_bench: %s\n", error.c_str());
    return 1;
  }
  server.useFromThisProcess();
  std::string version;
  server.runClient({"pipewire", "--version"}, &version);
  std::printf("%s", version.c_str());
  std::printf("| moves | busy loops | gaps seen | min ms | median ms | p95 ms | max ms |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- |\n");
  for (const int busy : options.busyCounts) {
    const auto loops = server.startBusyLoops(busy);
    for (const bool isNative : {false, true}) {
      const std::string name = isNative ? "aim-native-moved" : "aim-pulse-moved";
      LinkWatch watch(name);
      if (!watch.start()) {
        std::fprintf(stderr, "relink_bench: no PipeWire connection\n");
        return 1;
      }
      Recorder recorder =
          isNative ? server.startNativeRecorder({.streamProperties = {{"node.name", name}}})
                   : server.startRecorder({.streamProperties = {{"node.name", name}}});
      if (recorder.waitUntilReady(kReadyTimeout) < 0) {
        std::fprintf(stderr, "relink_bench: %s\n", recorder.readLastLine().c_str());
        return 1;
      }
      const auto waitUntilRecording = [&] {
        const auto deadline = std::chrono::steady_clock::now() + kMoveSettle;
        while (!watch.isRecording() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kSettlePoll);
        }
      };
      waitUntilRecording();
      watch.takeChanges();
      const std::optional<std::string> node = server.findNodeId(name);
      const std::string stream = readOnlyStreamIndex(server);
      for (int move = 0; move < options.moves; ++move) {
        const char* target = move % 2 == 0 ? "alt" : "mic";
        if (isNative) {
          server.runClient(
              {"pw-metadata", "-n", "default", node.value_or(""), "target.object", target});
        } else {
          server.runClient({"pactl", "move-source-output", stream, target});
        }
        std::this_thread::sleep_for(milliseconds(20));
        waitUntilRecording();
      }
      printGaps(isNative ? "native (target.object)" : "pulse (move-source-output)", busy,
                readGaps(watch.takeChanges()), options.moves);
      recorder.process().stop();
    }
  }
  return 0;
}
