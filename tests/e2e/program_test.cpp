// The monitor program run as its parent runs it: its lines on stdout, its life bound to stdin,
// nothing on stderr; without a sound server and against private PulseAudio and PipeWire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::kEmptyReport;
using testing::kExitTimeout;
using testing::kFirstLineTimeout;
using testing::makeReportLine;
using testing::milliseconds;
using testing::MonitorSession;
using testing::recorderWithId;
using testing::ServerKind;
using testing::SoundServer;

// Returns the resident set size of a process in kB, or -1.
long readResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class ProgramWithoutServer : public ::testing::Test {
 protected:
  void TearDown() override { session.expectQuietStderr(); }

  SoundServer server{ServerKind::pulseAudio};  // never started: its socket does not exist
  MonitorSession session{server};
};

TEST_F(ProgramWithoutServer, WritesTheEmptyListPromptly) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
}

TEST_F(ProgramWithoutServer, IgnoresItsInputAndEndsWithStatusZeroWhenItCloses) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  ASSERT_TRUE(monitor.writeLine("quit"));
  ASSERT_TRUE(monitor.writeLine(R"({"inputs":["x"]})"));
  ASSERT_TRUE(monitor.write(std::string("\0\xff\n\n", 4)));
  MonitorSession::expectNoLine(monitor);
  MonitorSession::expectEndsAtOnce(monitor);
}

TEST_F(ProgramWithoutServer, WaitsOnANonBlockingInputUntilItCloses) {
  ChildProcess monitor = session.startMonitor({.isInputNonBlocking = true});
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  ASSERT_TRUE(monitor.writeLine("still here"));
  MonitorSession::expectNoLine(monitor);
  EXPECT_EQ(monitor.waitForExit(milliseconds(0)), -1) << "ended while its input was open";
  MonitorSession::expectEndsAtOnce(monitor);
}

TEST_F(ProgramWithoutServer, EndsAtOnceWhenItsInputIsAlreadyAtEnd) {
  ChildProcess monitor = session.startMonitor({.hasInputPipe = false});
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

TEST_F(ProgramWithoutServer, EndsAtOnceWhenStartedWithItsInputClosed) {
  ChildProcess monitor = session.startMonitor({.isInputClosed = true});
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

TEST_F(ProgramWithoutServer, IgnoresItsArguments) {
  ChildProcess monitor =
      session.startMonitor({}, {"--help", "-v", "--version", "/nonexistent", ""});
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  MonitorSession::expectEndsAtOnce(monitor);
}

TEST_F(ProgramWithoutServer, StaysFlatWhenFloodedWithInputWithoutNewlines) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  const long before = readResidentKb(monitor.pid());
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(monitor.write(chunk)) << "after " << i << " MiB";
  const long after = readResidentKb(monitor.pid());
  RecordProperty("rss_before_kb", int(before));
  RecordProperty("rss_after_kb", int(after));
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 1024) << "grew from " << before << " kB to " << after << " kB";
  MonitorSession::expectEndsAtOnce(monitor);
}

// The parent dies and the kernel closes its end of the pipe: the monitor, reparented to this
// test (a subreaper), must end with status 0.
TEST_F(ProgramWithoutServer, EndsWithStatusZeroWhenItsParentDies) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int told[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  const std::string errorPath = server.runtimeDirectory() + "/orphan-stderr.log";
  std::vector<std::string> environment = server.makeClientEnvironment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char programPath[] = AIM_MONITOR_PROGRAM;
  char* argv[] = {programPath, nullptr};

  const pid_t parent = fork();
  if (parent == 0) {
    // The stand-in parent: only async-signal-safe calls until it is killed.
    int input[2];
    if (pipe(input) != 0) _exit(1);
    const pid_t monitor = fork();
    if (monitor == 0) {
      const int errorFd = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int nullFd = open("/dev/null", O_WRONLY);
      dup2(input[0], STDIN_FILENO);
      dup2(nullFd, STDOUT_FILENO);
      dup2(errorFd, STDERR_FILENO);
      close(input[0]);
      close(input[1]);
      execve(programPath, argv, envp.data());
      _exit(127);
    }
    close(input[0]);
    if (write(told[1], &monitor, sizeof monitor) != sizeof monitor) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(parent, 0);
  close(told[1]);
  pid_t monitor = -1;
  ASSERT_EQ(read(told[0], &monitor, sizeof monitor), ssize_t(sizeof monitor));
  close(told[0]);
  ASSERT_GT(monitor, 0);

  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  EXPECT_EQ(testing::waitForAdoptedExit(monitor, kExitTimeout), 0)
      << "the monitor outlived its parent, or did not end with status 0";
  EXPECT_EQ(testing::readFile(errorPath), "") << "the monitor wrote to stderr";
}

class ProgramOnServer : public testing::ServerSessionTest {};

TEST_P(ProgramOnServer, FirstLineIsTheTruthWhenARecorderAlreadyRuns) {
  auto recorder = session.startReadyRecorder(recorderWithId("org.example.Early"));
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.Early"}), kFirstLineTimeout);
}

// The sound server's connection is open when the monitor would read stdin: a descriptor it
// opened must never pass for the closed stdin.
TEST_P(ProgramOnServer, EndsAtOnceWhenStartedWithItsInputClosed) {
  auto recorder = session.startReadyRecorder(recorderWithId("org.example.App"));
  ChildProcess monitor = session.startMonitor({.isInputClosed = true});
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

TEST_P(ProgramOnServer, ReportsRecordersAsTheyComeAndGoSortedAndOnce) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);

  auto b = session.startReadyRecorder(recorderWithId("org.example.B"));
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.B"}));
  // Joins a source that already runs: no device notification announces it.
  auto a = session.startReadyRecorder(recorderWithId("org.example.A"));
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.A", "org.example.B"}));
  // Neither a second client of the same application nor a level meter changes the list.
  auto sameAsB = session.startReadyRecorder(recorderWithId("org.example.B"));
  auto meter = session.startReadyRecorder(
      {.clientProperties = {{"application.id", "org.example.Meter"}}, .isPeakDetect = true});
  a.process().stop();
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.B"}));
  b.process().stop();
  sameAsB.process().stop();
  // The meter still runs the source, so the last attempt of the burst reports.
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  meter.process().stop();
  MonitorSession::expectNoLine(monitor);
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramOnServer,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pulseAudio,
                                                                  ServerKind::pipeWire})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
