// The monitor program among what real desktops run beside recorders: a level meter and a
// loopback on the mic, identifiers that are not text, and programs that replace their streams
// or end them in every way.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "audio/live/relink_grace.h"
#include "e2e/monitor_session.h"
#include "support/timed_check.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::CpuWaitMeter;
using testing::expectWithinBound;
using testing::kEmptyReport;
using testing::kExitTimeout;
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

class DesktopTest : public testing::ServerSessionTest {};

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
  const CpuWaitMeter startUp(session.readWatchedProcessIds(monitor));
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  const auto firstLine = Clock::now() - started;
  RecordProperty("first_line_ms", int(readMilliseconds(firstLine)));
  expectWithinBound(firstLine, kPromptFirstLine, startUp, "the first line");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const CpuWaitMeter starting(session.readWatchedProcessIds(monitor));
    Recorder call = server.startRecorder(recorderWithId("org.example.Call"));
    const std::int64_t ready = call.waitUntilReady(kReadyTimeout);
    ASSERT_GE(ready, 0) << call.readLastLine();
    MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}));
    const auto startLine = Clock::now() - Clock::time_point(std::chrono::nanoseconds(ready));
    expectWithinBound(startLine, kFirstLookBound, starting, "the start line");

    const auto stopped = Clock::now();
    const CpuWaitMeter stopping(session.readWatchedProcessIds(monitor));
    call.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    const auto stopLine = Clock::now() - stopped;
    expectWithinBound(stopLine, kFirstLookBound, stopping, "the stop line");
    RecordProperty("start_ms_" + std::to_string(round), int(readMilliseconds(startLine)));
    RecordProperty("stop_ms_" + std::to_string(round), int(readMilliseconds(stopLine)));
  }
  MonitorSession::expectEndsAtOnce(monitor);
}

// An identifier that is present but is no text never names an application. Where the recorder's
// process is found, its process names it instead; where its client hides it (the pid it declares
// runs another program), nothing else may stand in for the identifier: it is left out.
TEST_P(DesktopTest, NamesAnApplicationWhoseIdentifierIsNotTextByItsProcessOnly) {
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
    Recorder found =
        session.startReadyRecorder({.clientPropertyBytes = {{"application.id", c.id}}});
    MonitorSession::expectNextLine(monitor, makeReportLine({"aim_test_recorder"}));
    found.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);

    Recorder hidden =
        session.startReadyRecorder({.clientProperties = {{"application.process.id", "1"}},
                                    .clientPropertyBytes = {{"application.id", c.id}}});
    Recorder named = session.startReadyRecorder(recorderWithId("org.example.Named"));
    // The next line, so no line with the hidden one came before it.
    MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Named"}));
    named.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    hidden.process().stop();
    MonitorSession::expectNoLine(monitor, kQuietPeriod);
  }
  MonitorSession::expectEndsAtOnce(monitor);
}

// PortAudio's ALSA host API prepares the device twice as it opens a stream, and ALSA's pulse
// plugin makes its stream anew at each: the server sees a stream come, go and come again.
TEST_P(DesktopTest, WritesOneLineForEachStartAndStopOfAProgramThatReplacesItsStream) {
  constexpr int kRecordings = 5;
  const std::string recording = makeReportLine({"org.example.PortAudio"});
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  for (int round = 0; round < kRecordings; ++round) {
    SCOPED_TRACE(round);
    Recorder program =
        server.startPortAudioRecorder({"PULSE_PROP=application.id=org.example.PortAudio"});
    ASSERT_GE(program.waitUntilReady(kReadyTimeout), 0) << program.readLastLine();
    MonitorSession::expectNextLine(monitor, recording);
    MonitorSession::expectNoLine(monitor, kQuietPeriod);
    // It stops its stream (a pause), closes it and ends.
    program.process().closeInput();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    EXPECT_EQ(program.process().waitForExit(kExitTimeout), 0);
  }
  MonitorSession::expectNoLine(monitor, kQuietPeriod);
  MonitorSession::expectEndsAtOnce(monitor);
}

// How a recording ends decides how soon its end is told: a pause, or the client leaving, is an
// end at once, and a stream closed after its pause makes no further line; a stream closed while
// it records may be replaced by a new one, and its end is told once the short replacement grace
// is over with nothing new; a stream replaced makes no line. Each case gives the moment the line
// is timed from. On PipeWire, each way the monitor may see a recorder: a libpulse client served
// natively, the same through PipeWire's pulse server, and a native client.
TEST_P(DesktopTest, TellsEachWayARecordingEndsAsSoonAsItIsSure) {
  enum class Expected { prompt, afterTheReplacementGrace, noLine };
  using Moment = std::optional<Clock::time_point>;
  struct Path {
    const char* name;
    bool isNativeRecorder = false;
    std::vector<std::string> monitorEnvironment;
  };
  std::vector<Path> paths = {{.name = "libpulse client"}};
  if (GetParam().kind == testing::ServerKind::pipeWire) {
    paths.push_back({.name = "libpulse client, through the pulse server",
                     .monitorEnvironment = {"PIPEWIRE_REMOTE=/nonexistent/pipewire-0"}});
    paths.push_back({.name = "native client", .isNativeRecorder = true});
  }
  const struct {
    const char* name;
    Moment (*end)(Recorder&, bool isNative);
    Expected expected;
    // What the client does after the line: it must make none.
    bool (*after)(Recorder&);
  } kCases[] = {
      // From the server's answer to the pause (a loaded machine may take its time to give it).
      {"paused, then its stream closed",
       [](Recorder& call, bool isNative) -> Moment {
         const bool isPaused =
             isNative ? call.setPaused(true, kReadyTimeout) : call.setCorked(true, kReadyTimeout);
         if (!isPaused) return std::nullopt;
         return Clock::now();
       },
       Expected::prompt, [](Recorder& call) { return call.closeStream(kReadyTimeout); }},
      {"the client leaves",
       [](Recorder& call, bool) -> Moment {
         const auto leaving = Clock::now();
         call.process().stop();
         return leaving;
       },
       Expected::prompt, nullptr},
      // From the server's answer to the close.
      {"its stream closed while it records, the client staying",
       [](Recorder& call, bool) -> Moment {
         if (!call.closeStream(kReadyTimeout)) return std::nullopt;
         return Clock::now();
       },
       Expected::afterTheReplacementGrace, nullptr},
      {"its stream replaced",
       [](Recorder& call, bool) -> Moment {
         if (!call.closeStream(kReadyTimeout) || call.openStream(kReadyTimeout) < 0) {
           return std::nullopt;
         }
         return Clock::now();
       },
       Expected::noLine, nullptr},
  };
  const auto replacementGrace = std::chrono::nanoseconds(live::kReplacementGrace);
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      Recorder call = path.isNativeRecorder
                          ? server.startNativeRecorder(
                                {.clientProperties = {{"application.id", "org.example.Call"}}})
                          : server.startRecorder(recorderWithId("org.example.Call"));
      ASSERT_GE(call.waitUntilReady(kReadyTimeout), 0) << call.readLastLine();
      MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Call"}));
      // A sure start: the server has linked the stream by now.
      MonitorSession::expectNoLine(monitor, kQuietPeriod);
      const CpuWaitMeter endingWait(session.readWatchedProcessIds(monitor));
      const Moment ending = c.end(call, path.isNativeRecorder);
      ASSERT_TRUE(ending.has_value()) << call.readLastLine();
      if (c.expected == Expected::noLine) {
        MonitorSession::expectNoLine(monitor, kQuietPeriod);
        call.process().stop();
      }
      MonitorSession::expectNextLine(monitor, kEmptyReport);
      const auto ended = Clock::now() - *ending;
      RecordProperty(std::string("end_ms ") + path.name + ", " + c.name,
                     int(readMilliseconds(ended)));
      if (c.expected == Expected::prompt) {
        expectWithinBound(ended, kFirstLookBound, endingWait, "the stop line");
      } else if (c.expected == Expected::afterTheReplacementGrace) {
        // The grace, and then the first look: no poll or later look held it back.
        expectWithinBound(
            ended, std::chrono::duration_cast<milliseconds>(replacementGrace) + kFirstLookBound,
            endingWait, "the stop line");
      }
      if (c.after != nullptr) {
        ASSERT_TRUE(c.after(call)) << call.readLastLine();
        MonitorSession::expectNoLine(monitor, kQuietPeriod);
      }
    }
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DesktopTest,
                         ::testing::ValuesIn(testing::listSetups({testing::ServerKind::pulseAudio,
                                                                  testing::ServerKind::pipeWire})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
