// Which server the monitor program serves: decided from what answers, not from what is
// installed, including when no server is there yet at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
using testing::readFile;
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

// PIPEWIRE_REMOTE naming a path that holds no socket: nothing there can answer, so libpipewire is
// not even loaded.
TEST(ServerChoice, TakesNoRegularFileOrDirectoryForPipeWiresSocket) {
  const struct {
    const char* name;
    bool isDirectory;
  } kCases[] = {{"a regular file", false}, {"a directory", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundServer server(ServerKind::pipeWireNative);  // never started: only its directory
    MonitorSession session(server);
    const std::string path = server.runtimeDirectory() + "/not-a-socket";
    if (c.isDirectory) {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << "no server\n";
    }
    ChildProcess monitor = session.startMonitor({.extraEnvironment = {"PIPEWIRE_REMOTE=" + path}});
    // Every way to a server has been tried once the first line comes.
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    EXPECT_EQ(readFile("/proc/" + std::to_string(monitor.pid()) + "/maps").find("libpipewire"),
              std::string::npos);
    MonitorSession::expectEndsAtOnce(monitor);
    session.expectQuietStderr();
  }
}

}  // namespace
}  // namespace aim
