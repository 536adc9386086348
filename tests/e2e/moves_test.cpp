// The monitor program while recordings are moved between sources on a machine whose cores are
// all busy, where servers relink a moved stream slowest: through the pulse protocol (the default
// source changed, move-source-output) and natively (the target.object metadata, as desktop
// settings set it). No move makes a line. Each test keeps both cores busy, so CTest runs these
// alone.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kQuietPeriod;
using testing::kReadyTimeout;
using testing::makeReportLine;
using testing::MonitorSession;
using testing::Recorder;
using testing::recorderWithId;
using testing::ServerKind;

// Moves through the pulse protocol: default source changes first, then moves by name.
constexpr int kDefaultChanges = 10;
constexpr int kMoves = 20;
constexpr int kNativeMoves = 30;
// Three busy loops on the two cores: a loaded machine relinks slowest.
constexpr int kBusyLoops = 3;

class PulseMovesTest : public testing::ServerSessionTest {
 protected:
  // Returns the index of the only recording stream (source output) on the server, or "".
  std::string readOnlyStreamIndex() {
    std::string listing;
    if (server.runClient({"pactl", "list", "short", "source-outputs"}, &listing) != 0) return {};
    std::istringstream lines(listing);
    std::string line;
    std::vector<std::string> indices;
    while (std::getline(lines, line)) indices.push_back(line.substr(0, line.find('\t')));
    return indices.size() == 1 ? indices[0] : std::string();
  }

  // Returns the index of the source with this name, or "".
  std::string readSourceIndex(const std::string& name) {
    std::string listing;
    if (server.runClient({"pactl", "list", "short", "sources"}, &listing) != 0) return {};
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\t" + name + "\t") != std::string::npos)
        return line.substr(0, line.find('\t'));
    }
    return {};
  }

  // Moves the only recording stream to the source, by the command given, until it records from
  // it, uncorked.
  bool moveStream(const std::vector<std::string>& command, const std::string& target) {
    const std::string source = "\tSource: " + readSourceIndex(target) + "\n";
    return server.moveUntil(command, [&] {
      std::string listing;
      return server.runClient({"pactl", "list", "source-outputs"}, &listing) == 0 &&
             listing.find(source) != std::string::npos &&
             listing.find("\tCorked: no\n") != std::string::npos;
    });
  }
};

TEST_P(PulseMovesTest, StaysSilentWhileARecordingMovesBetweenSources) {
  std::string error;
  ASSERT_TRUE(server.addSource("mic2", error)) << error;
  ASSERT_EQ(server.runClient({"pactl", "set-default-source", "mic"}), 0);
  // Without a device of its own, the stream follows the default source.
  auto options = recorderWithId("org.example.Call");
  options.device.clear();
  Recorder call = session.startReadyRecorder(options);
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}), kFirstLineTimeout);

  {
    const auto busyLoops = server.startBusyLoops(kBusyLoops);
    const std::string sources[] = {"mic2", "mic"};
    // The default first: once moved by name, a stream no longer follows the default.
    for (int change = 0; change < kDefaultChanges; ++change) {
      const std::string& target = sources[change % 2];
      ASSERT_TRUE(moveStream({"pactl", "set-default-source", target}, target))
          << "change " << change;
    }
    const std::string stream = readOnlyStreamIndex();
    ASSERT_NE(stream, "");
    for (int move = 0; move < kMoves; ++move) {
      const std::string& target = sources[move % 2];
      ASSERT_TRUE(moveStream({"pactl", "move-source-output", stream, target}, target))
          << "move " << move;
    }
    MonitorSession::expectNoLine(monitor, kQuietPeriod);
  }

  call.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseMovesTest,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pulseAudio,
                                                                  ServerKind::pipeWire})),
                         [](const auto& info) { return testing::nameOf(info.param); });

class NativeMovesTest : public testing::ServerSessionTest {};

// Moves made natively: the target.object metadata set with pw-metadata, as desktop settings do.
TEST_P(NativeMovesTest, StaysSilentWhileARecordingMovesBetweenSources) {
  std::string error;
  ASSERT_TRUE(server.addSource("alt", error)) << error;
  Recorder call =
      server.startNativeRecorder({.clientProperties = {{"application.id", "org.example.Call"}},
                                  .streamProperties = {{"node.name", "aim-call"}}});
  ASSERT_GE(call.waitUntilReady(kReadyTimeout), 0) << call.readLastLine();
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}), kFirstLineTimeout);

  const std::optional<std::string> node = server.findNodeId("aim-call");
  ASSERT_TRUE(node.has_value());
  {
    const auto busyLoops = server.startBusyLoops(kBusyLoops);
    for (int move = 0; move < kNativeMoves; ++move) {
      const char* target = move % 2 == 0 ? "alt" : "mic";
      ASSERT_TRUE(server.moveUntil({"pw-metadata", "-n", "default", *node, "target.object", target},
                                   [&] { return server.isLinkedFrom("aim-call", target); }))
          << "move " << move;
    }
    MonitorSession::expectNoLine(monitor, kQuietPeriod);
  }
  call.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, NativeMovesTest,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pipeWire,
                                                                  ServerKind::pipeWireNative})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
