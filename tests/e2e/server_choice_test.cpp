// Which server the monitor program serves: decided from what answers, not from what is
// installed, including when no server is there yet at start.
#include <gtest/gtest.h>

#include <string>

#include "e2e/monitor_session.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kReadyTimeout;
using testing::makeReportLine;
using testing::MonitorSession;
using testing::Recorder;
using testing::ServerKind;
using testing::SoundServer;

// Some desktops run a PipeWire daemon beside PulseAudio only to share screens: it has no audio
// devices, and the audio is PulseAudio's.
TEST(ServerChoice, ServesPulseAudioBesideAPipeWireWithoutAudioDevices) {
  SoundServer server(ServerKind::pulseAudio);
  MonitorSession session(server);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  ASSERT_TRUE(server.startPipeWireWithoutDevices(error)) << error;
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  Recorder recorder = session.startReadyRecorder(testing::recorderWithId("org.example.Pulse"));
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Pulse"}));
  recorder.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  MonitorSession::expectEndsAtOnce(monitor);
  session.expectQuietStderr();
}

// Started before any server, the monitor serves the one that first answers: here PipeWire
// without its pulse server, whose JACK client only PipeWire's own protocol can see.
TEST(ServerChoice, ServesPipeWireThatStartsAfterTheMonitor) {
  SoundServer server(ServerKind::pipeWireNative);
  MonitorSession session(server);
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  Recorder recorder =
      server.startJackRecorder("mic", {"PIPEWIRE_PROPS={ application.id = org.example.Jack }"});
  ASSERT_GE(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Jack"}));
  recorder.process().stop();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  MonitorSession::expectEndsAtOnce(monitor);
  session.expectQuietStderr();
}

}  // namespace
}  // namespace aim
