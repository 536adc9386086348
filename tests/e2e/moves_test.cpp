// The monitor program while recordings are moved between sources on a machine whose cores are
// all busy, where servers relink a moved stream slowest: through the pulse protocol (the default
// source changed, move-source-output) and natively (the target.object metadata, as desktop
// settings set it). A move makes no line when the server relinks the stream within the relink
// grace; an observer of the server's links tells, in the same run, which moves it took longer
// over. Each test keeps both cores busy, so CTest runs these alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"
#include "support/recording_gaps.h"

namespace aim {
namespace {

using std::chrono::milliseconds;
using testing::ChildProcess;
using testing::kChangeTimeout;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kQuietPeriod;
using testing::kReadyTimeout;
using testing::makeReportLine;
using testing::MonitorSession;
using testing::Recorder;
using testing::recorderWithId;
using testing::ServerKind;
using testing::SoundServer;

// Moves through the pulse protocol: default source changes first, then moves by name.
constexpr int kDefaultChanges = 10;
constexpr int kMoves = 20;
constexpr int kNativeMoves = 30;
// Three busy loops on the two cores: a loaded machine relinks slowest.
constexpr int kBusyLoops = 3;
// A move the server left unlinked longer than this, as the observer saw it, may make a line: the
// monitor holds a recording that lost its link for 0.5 s, and may see the unlink earlier or the
// new link later than the observer does, by as much as its own thread is held up.
constexpr std::int64_t kSlowRelink = 350'000'000;
// At most one move in four may be slow for the run to say anything about the grace.
constexpr int kMovesPerSlowMoveAllowed = 4;
constexpr char kWatchedNode[] = "aim-call";

// What the server did with the moves, as an observer of its links saw it. PulseAudio moves a
// stream within one step of its loop, leaving nothing to watch; on PipeWire the session manager
// relinks it, and each move leaves the stream unlinked for a while.
class RelinkObserver {
 public:
  // Starts watching the node, and waits until it is seen recording.
  ::testing::AssertionResult start(const SoundServer& server) {
    if (server.kind() == ServerKind::pulseAudio) return ::testing::AssertionSuccess();
    watch = server.startLinkWatch(kWatchedNode);
    std::string line;
    if (!watch.readLine(line, kReadyTimeout) || line != "ready") {
      return ::testing::AssertionFailure() << "the observer did not start: " << line;
    }
    if (!watch.readLine(line, kChangeTimeout) || !line.starts_with("1 ")) {
      return ::testing::AssertionFailure() << "the observer did not see the recording: " << line;
    }
    return ::testing::AssertionSuccess();
  }

  // Returns how long the server left the stream unlinked at each move that unlinked it, in
  // nanoseconds, as far as the observer has told by now; called once, after the moves.
  std::vector<std::int64_t> takeGaps() {
    std::vector<testing::RecordingChange> changes;
    std::string line;
    while (watch.isStarted() && watch.readLine(line, milliseconds(200))) {
      int isRecording = 0;
      long long at = 0;
      if (std::sscanf(line.c_str(), "%d %lld", &isRecording, &at) == 2) {
        changes.push_back({.isRecording = isRecording != 0, .at = at});
      }
    }
    return testing::readGaps(changes);
  }

 private:
  ChildProcess watch;
};

// Judges the lines the monitor made while the stream moved: none, but for a stop and a new start
// for each move the server itself took longer than kSlowRelink over; the monitor ends up telling
// the truth. When too many moves were slow for that to say anything, the test is skipped with
// the figures.
void judgeMoves(ChildProcess& monitor, RelinkObserver& observer, int moves,
                const std::string& recordingLine) {
  std::vector<std::string> lines;
  for (std::string line; monitor.readLine(line, kQuietPeriod);) lines.push_back(line);
  // Taken once the monitor has gone quiet: by then the observer has told of the last move too.
  std::vector<std::int64_t> gaps = observer.takeGaps();
  std::sort(gaps.begin(), gaps.end());
  const auto slowMoves =
      std::count_if(gaps.begin(), gaps.end(), [](std::int64_t gap) { return gap > kSlowRelink; });
  std::ostringstream figures;
  figures << moves << " moves, " << gaps.size() << " seen unlinked by the observer, " << slowMoves
          << " for more than " << kSlowRelink / 1'000'000 << " ms; longest "
          << (gaps.empty() ? 0 : gaps.back() / 1'000'000) << " ms";
  std::printf("%s; %zu lines\n", figures.str().c_str(), lines.size());
  SCOPED_TRACE(figures.str());
  EXPECT_EQ(lines.size() % 2, 0u) << "the monitor does not end up reporting the recording";
  EXPECT_LE(std::ptrdiff_t(lines.size() / 2), slowMoves) << "a quick move made lines";
  for (std::size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(lines[index], index % 2 == 0 ? std::string(kEmptyReport) : recordingLine);
  }
  if (slowMoves * kMovesPerSlowMoveAllowed > moves) {
    GTEST_SKIP() << "the server relinked too many moves slowly to judge the grace: "
                 << figures.str();
  }
}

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
  options.streamProperties.push_back({"node.name", kWatchedNode});
  Recorder call = session.startReadyRecorder(options);
  const std::string recordingLine = makeReportLine({"org.example.Call"});
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, recordingLine, kFirstLineTimeout);
  RelinkObserver observer;
  ASSERT_TRUE(observer.start(server));

  {
    const auto busyLoops = server.startBusyLoops(kBusyLoops);
    const std::string sources[] = {"mic2", "mic"};
    // The default first: once moved by name, a stream no longer follows the default.
    for (int change = 0; change < kDefaultChanges; ++change) {
      const std::string& target = sources[change % 2];
      if (!moveStream({"pactl", "set-default-source", target}, target)) {
        GTEST_SKIP() << "the server had not made change " << change << " after 10 s";
      }
    }
    const std::string stream = readOnlyStreamIndex();
    ASSERT_NE(stream, "");
    for (int move = 0; move < kMoves; ++move) {
      const std::string& target = sources[move % 2];
      if (!moveStream({"pactl", "move-source-output", stream, target}, target)) {
        GTEST_SKIP() << "the server had not made move " << move << " after 10 s";
      }
    }
    judgeMoves(monitor, observer, kDefaultChanges + kMoves, recordingLine);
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
                                  .streamProperties = {{"node.name", kWatchedNode}}});
  ASSERT_GE(call.waitUntilReady(kReadyTimeout), 0) << call.readLastLine();
  const std::string recordingLine = makeReportLine({"org.example.Call"});
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, recordingLine, kFirstLineTimeout);
  RelinkObserver observer;
  ASSERT_TRUE(observer.start(server));

  const std::optional<std::string> node = server.findNodeId(kWatchedNode);
  ASSERT_TRUE(node.has_value());
  {
    const auto busyLoops = server.startBusyLoops(kBusyLoops);
    for (int move = 0; move < kNativeMoves; ++move) {
      const char* target = move % 2 == 0 ? "alt" : "mic";
      if (!server.moveUntil({"pw-metadata", "-n", "default", *node, "target.object", target},
                            [&] { return server.isLinkedFrom(kWatchedNode, target); })) {
        GTEST_SKIP() << "the server had not made move " << move << " after 10 s";
      }
    }
    judgeMoves(monitor, observer, kNativeMoves, recordingLine);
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
