// The monitor program on PipeWire, served through PipeWire's own protocol, with and without the
// pulse server beside it: every kind of recorder (pw-record, a pulse client, a JACK client, a
// native stream), what must not count (level meters, a sink's monitor, loopbacks), and the
// server killed and started again (its pulse server staying up meanwhile).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"
#include "support/timed_check.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::CpuWaitMeter;
using testing::expectWithinBound;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kFirstLookBound;
using testing::kPromptFirstLine;
using testing::kQuietPeriod;
using testing::kReadyTimeout;
using testing::makeReportLine;
using testing::milliseconds;
using testing::MonitorSession;
using testing::readFile;
using testing::Recorder;
using testing::ServerKind;
using Clock = std::chrono::steady_clock;

// A lost server is looked for again within a tenth of a second, or as soon as its socket
// reappears; its session manager then takes a moment to link streams.
constexpr milliseconds kRecoveryTimeout{10000};

class PipeWireProgramTest : public testing::ServerSessionTest {
 protected:
  bool hasPulseServer() const { return GetParam().kind == ServerKind::pipeWire; }

  // Expects a line with the one identifier once the recorder is ready, and the empty line
  // once it has ended.
  void expectReportedWhileItRuns(ChildProcess& monitor, Recorder recorder, const std::string& id) {
    ASSERT_GE(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
    MonitorSession::expectNextLine(monitor, makeReportLine({id}));
    recorder.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
  }
};

TEST_P(PipeWireProgramTest, ReportsEveryKindOfRecorder) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  {
    SCOPED_TRACE("pw-record");
    ChildProcess record =
        server.startClient({"pw-record", "--target", "mic", "-P",
                            "{ application.id = org.example.PwRecord }", "/dev/null"});
    MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.PwRecord"}));
    record.stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
  }
  {
    SCOPED_TRACE("a JACK client");
    expectReportedWhileItRuns(
        monitor,
        server.startJackRecorder("mic", {"PIPEWIRE_PROPS={ application.id = org.example.Jack }"}),
        "org.example.Jack");
  }
  {
    SCOPED_TRACE("a native stream");
    expectReportedWhileItRuns(monitor,
                              server.startNativeRecorder(
                                  {.clientProperties = {{"application.id", "org.example.Native"}}}),
                              "org.example.Native");
  }
  if (hasPulseServer()) {
    SCOPED_TRACE("a pulse client");
    expectReportedWhileItRuns(monitor,
                              server.startRecorder(testing::recorderWithId("org.example.Pulse")),
                              "org.example.Pulse");
  }
  MonitorSession::expectEndsAtOnce(monitor);
}

// Level meters, a recording of the speaker's monitor and a loopback all keep something running
// with no application recording the mic: none makes a line, none delays one.
TEST_P(PipeWireProgramTest, NeitherCountsNorWaitsForMetersMonitorCapturesAndLoopbacks) {
  std::vector<Recorder> others;
  others.push_back(server.startNativeRecorder(
      {.clientProperties = {{"application.id", "org.example.Meter"}}, .isLevelMeter = true}));
  others.push_back(server.startNativeRecorder(
      {.target = "spk",
       .clientProperties = {{"application.id", "org.example.Visualiser"}},
       .isSinkCapture = true}));
  for (Recorder& other : others) {
    ASSERT_GE(other.waitUntilReady(kReadyTimeout), 0) << other.readLastLine();
  }
  ChildProcess loopback =
      server.startClient({"pw-loopback", "--capture-props={ target.object = mic }",
                          "--playback-props={ target.object = spk }"});

  const auto started = Clock::now();
  ChildProcess monitor = session.startMonitor();
  const CpuWaitMeter startUp(session.readWatchedProcessIds(monitor));
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  expectWithinBound(Clock::now() - started, kPromptFirstLine, startUp, "the first line");
  MonitorSession::expectNoLine(monitor, kQuietPeriod);

  const CpuWaitMeter starting(session.readWatchedProcessIds(monitor));
  Recorder call =
      server.startNativeRecorder({.clientProperties = {{"application.id", "org.example.Call"}}});
  const std::int64_t ready = call.waitUntilReady(kReadyTimeout);
  ASSERT_GE(ready, 0) << call.readLastLine();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}));
  expectWithinBound(Clock::now() - Clock::time_point(std::chrono::nanoseconds(ready)),
                    kFirstLookBound, starting, "the start line");
  const auto stopped = Clock::now();
  const CpuWaitMeter stopping(session.readWatchedProcessIds(monitor));
  call.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  expectWithinBound(Clock::now() - stopped, kFirstLookBound, stopping, "the stop line");
  MonitorSession::expectEndsAtOnce(monitor);
}

// pipewire alone is killed: the pulse server stays, refusing clients, until the restart replaces
// it. A restart of PipeWire is waited for, and never makes the monitor load libpulse.
TEST_P(PipeWireProgramTest, ReportsNothingWhenTheServerIsKilledThenTheTruthAfterItRestarts) {
  Recorder before = server.startNativeRecorder(
      {.clientProperties = {{"application.id", "org.example.BeforeCrash"}}});
  ASSERT_GE(before.waitUntilReady(kReadyTimeout), 0) << before.readLastLine();
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.BeforeCrash"}),
                                 kFirstLineTimeout);

  server.crash();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  std::string error;
  ASSERT_TRUE(server.restart(error)) << error;
  Recorder after = server.startNativeRecorder(
      {.clientProperties = {{"application.id", "org.example.AfterRestart"}}});
  ASSERT_GE(after.waitUntilReady(kRecoveryTimeout), 0) << after.readLastLine();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.AfterRestart"}),
                                 kRecoveryTimeout);
  // Once loaded, a library stays mapped: it was never loaded on the way.
  EXPECT_EQ(readFile("/proc/" + std::to_string(monitor.pid()) + "/maps").find("libpulse.so"),
            std::string::npos);
  after.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeWireProgramTest,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pipeWire,
                                                                  ServerKind::pipeWireNative})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
