// The monitor program among what real desktops run beside recorders: a level meter and a
// loopback on the mic, recordings moved between sources and default sources changed under them,
// and identifiers that are not text.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kFirstLookBound;
using testing::kPromptFirstLine;
using testing::kQuietPeriod;
using testing::kReadyTimeout;
using testing::makeReportLine;
using testing::milliseconds;
using testing::MonitorSession;
using testing::Recorder;
using testing::recorderWithId;
using Clock = std::chrono::steady_clock;

constexpr int kMoves = 20;
// A move shows in the server's listing within milliseconds, or not at all.
constexpr milliseconds kMoveTimeout{1000};
constexpr int kMoveAttempts = 3;
constexpr int kDefaultChanges = 10;

class DesktopTest : public testing::ServerSessionTest {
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

  // Moves the only recording stream to the source, by the command given, and waits until it
  // records from it, uncorked. PipeWire's pulse server now and then drops a move asked for right
  // after another one (the stream stays where it was): such a move is asked for again.
  bool moveStream(const std::vector<std::string>& command, const std::string& target) {
    const std::string source = "\tSource: " + readSourceIndex(target) + "\n";
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
      if (server.runClient(command) != 0) return false;
      const auto deadline = Clock::now() + kMoveTimeout;
      while (Clock::now() < deadline) {
        std::string listing;
        if (server.runClient({"pactl", "list", "source-outputs"}, &listing) == 0 &&
            listing.find(source) != std::string::npos &&
            listing.find("\tCorked: no\n") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }
};

std::int64_t readMilliseconds(Clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// Level meters and loopbacks keep the mic running with no application recording from it: that
// must neither delay the first line nor hold back the lines of a recorder that comes and goes.
TEST_P(DesktopTest, ReportsPromptlyWithALevelMeterAndALoopbackOnTheMic) {
  Recorder meter = session.startReadyRecorder(
      {.clientProperties = {{"application.id", "org.example.Mixer"}}, .isPeakDetect = true});
  ASSERT_EQ(server.runClient({"pactl", "load-module", "module-loopback", "source=mic", "sink=spk"}),
            0);

  const auto started = Clock::now();
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  const auto firstLine = Clock::now() - started;
  RecordProperty("first_line_ms", int(readMilliseconds(firstLine)));
  EXPECT_LT(firstLine, kPromptFirstLine);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Recorder call = server.startRecorder(recorderWithId("org.example.Call"));
    const std::int64_t ready = call.waitUntilReady(kReadyTimeout);
    ASSERT_GE(ready, 0) << call.readLastLine();
    MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}));
    const auto startLine = Clock::now() - Clock::time_point(std::chrono::nanoseconds(ready));
    EXPECT_LT(startLine, kFirstLookBound);

    const auto stopped = Clock::now();
    call.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    const auto stopLine = Clock::now() - stopped;
    EXPECT_LT(stopLine, kFirstLookBound);
    RecordProperty("start_ms_" + std::to_string(round), int(readMilliseconds(startLine)));
    RecordProperty("stop_ms_" + std::to_string(round), int(readMilliseconds(stopLine)));
  }
  MonitorSession::expectEndsAtOnce(monitor);
}

TEST_P(DesktopTest, StaysSilentWhileARecordingMovesBetweenSources) {
  std::string error;
  ASSERT_TRUE(server.addSource("mic2", error)) << error;
  ASSERT_EQ(server.runClient({"pactl", "set-default-source", "mic"}), 0);
  // Without a device of its own, the stream follows the default source.
  auto options = recorderWithId("org.example.Call");
  options.device.clear();
  Recorder call = session.startReadyRecorder(options);
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}), kFirstLineTimeout);

  const std::string sources[] = {"mic2", "mic"};
  // The default first: once moved by name, a stream no longer follows the default.
  for (int change = 0; change < kDefaultChanges; ++change) {
    const std::string& target = sources[change % 2];
    ASSERT_TRUE(moveStream({"pactl", "set-default-source", target}, target)) << "change " << change;
  }
  const std::string stream = readOnlyStreamIndex();
  ASSERT_NE(stream, "");
  for (int move = 0; move < kMoves; ++move) {
    const std::string& target = sources[move % 2];
    ASSERT_TRUE(moveStream({"pactl", "move-source-output", stream, target}, target))
        << "move " << move;
  }
  MonitorSession::expectNoLine(monitor, kQuietPeriod);

  call.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  MonitorSession::expectEndsAtOnce(monitor);
}

// An identifier that is present but is no text does not let a less trusted property (the
// executable's name) stand in for it: the application is left out.
TEST_P(DesktopTest, LeavesOutAnApplicationWhoseIdentifierIsNotText) {
  struct Case {
    const char* name;
    std::string id;
  };
  std::vector<Case> cases = {{"not UTF-8", std::string("org.bad\xff", 8)}};
  // PipeWire keeps property values as C strings: its pulse server cuts a value at a NUL, so the
  // identifier that reaches the monitor is text. PulseAudio keeps the bytes.
  if (GetParam().kind == testing::ServerKind::pulseAudio) {
    cases.push_back({"a NUL inside", std::string("org.bad\0tail", 12)});
  }
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder unnamed =
        session.startReadyRecorder({.clientPropertyBytes = {{"application.id", c.id}}});
    Recorder named = session.startReadyRecorder(recorderWithId("org.example.Named"));
    // The next line, so no line with the unnamed one came before it.
    MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Named"}));
    named.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    unnamed.process().stop();
    MonitorSession::expectNoLine(monitor, kQuietPeriod);
  }
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, DesktopTest,
                         ::testing::ValuesIn(testing::listSetups({testing::ServerKind::pulseAudio,
                                                                  testing::ServerKind::pipeWire})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
