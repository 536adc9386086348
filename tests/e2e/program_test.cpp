// The monitor program run as its parent runs it: its lines on stdout, its life bound to stdin,
// nothing on stderr; without a sound server and against private PulseAudio and PipeWire.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"
#include "support/timed_check.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::countMilliseconds;
using testing::CpuWaitMeter;
using testing::kEmptyReport;
using testing::kExitTimeout;
using testing::kFirstLineTimeout;
using testing::makeReportLine;
using testing::milliseconds;
using testing::MonitorSession;
using testing::recorderWithId;
using testing::ServerKind;
using testing::SoundServer;
using Clock = std::chrono::steady_clock;

// The busy loops that share a CPU with a monitor started at the lowest priority: it then gets a
// few thousandths of that CPU (more where it slept: the scheduler credits a thread that wakes),
// and its start takes seconds.
constexpr int kStarvingLoops = 4;
// Only keeps a broken run from hanging where the monitor's start is made slow on purpose.
constexpr milliseconds kStarvedFirstLineTimeout{180000};
// Before a first picture, a server silent this long lets the first line go out without one.
constexpr milliseconds kFirstAnswerSilence{500};
// How long the relay holds each chunk: a round trip through it takes twice this, well under the
// silence above, while the several round trips of a handshake take longer than it in all.
constexpr milliseconds kRelayDelay{150};
// How long to wait for the relay's next figure once the monitor's line has come: it printed
// them as it passed the answers.
constexpr milliseconds kRelayLineWait{100};
// Only keeps a broken run from hanging: a handshake through the relay takes a second or two.
constexpr milliseconds kRelayedFirstLineTimeout{20000};

// Returns the CPUs this process may run on.
std::vector<int> readAllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Lets every thread of a process run only on these CPUs.
void pinProcess(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return;
  while (const dirent* task = readdir(listing)) {
    if (task->d_name[0] != '.') sched_setaffinity(std::atoi(task->d_name), sizeof set, &set);
  }
  closedir(listing);
}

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

// A monitor started at the lowest priority on a CPU that busy loops keep busy, as a status bar
// restarted at login is, while a recorder already runs: however long its start takes, its first
// line is the truth. The server runs on the other CPUs, and answers at once.
TEST_P(ProgramOnServer, FirstLineIsTheTruthWhenTheMonitorIsStarvedOfCpu) {
  const std::vector<int> cpus = readAllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs, one of them for the server";
  // Cases that run at once starve CPUs of their own, as far as there are.
  const int starved = cpus[std::size_t(getpid()) % cpus.size()];
  std::vector<int> others = cpus;
  std::erase(others, starved);
  auto recorder = session.startReadyRecorder(recorderWithId("org.example.Early"));
  for (const pid_t pid : server.readProcessIds()) pinProcess(pid, others);
  pinProcess(recorder.process().pid(), others);
  std::vector<ChildProcess> loops = server.startBusyLoops(kStarvingLoops);
  for (const ChildProcess& loop : loops) pinProcess(loop.pid(), {starved});

  const auto started = Clock::now();
  ChildProcess monitor = session.startMonitor(
      {.wrapper = {"taskset", "-c", std::to_string(starved), "nice", "-n", "19"}});
  const CpuWaitMeter meter({monitor.pid()});
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kStarvedFirstLineTimeout)) << "no first line";
  const auto took = Clock::now() - started;
  const auto waited = meter.readWaited();
  const std::string figures = "first line after " + std::to_string(countMilliseconds(took)) +
                              " ms, of which the monitor waited at least " +
                              std::to_string(countMilliseconds(waited)) + " ms for a CPU";
  std::printf("%s\n", figures.c_str());
  RecordProperty("first_line_ms", int(countMilliseconds(took)));
  RecordProperty("cpu_wait_ms", int(countMilliseconds(waited)));
  EXPECT_EQ(line, makeReportLine({"org.example.Early"})) << figures;
  if (waited < kFirstAnswerSilence) {
    GTEST_SKIP() << "the busy loops kept the monitor waiting too little to tell: " << figures;
  }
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

// The monitor reaches its server only through a relay that holds each chunk it passes: on
// PipeWire natively, PipeWire's own socket; else the PulseAudio protocol's, with PipeWire's own
// socket named where none is.
class ProgramThroughSlowRelay : public testing::ServerSessionTest {};

// Returns the longest a client of the relay waited for an answer, as it printed it; -1 when it
// printed none.
long readLongestRelayWait(ChildProcess& relay) {
  long longest = -1;
  std::string line;
  while (relay.readLine(line, kRelayLineWait)) {
    if (line.starts_with("wait ")) longest = std::max(longest, std::stol(line.substr(5)));
  }
  return longest;
}

// A server that answers slowly but surely (its handshake takes over a second in all): the first
// line waits for its picture.
TEST_P(ProgramThroughSlowRelay, FirstLineIsTheTruthFromAServerThatAnswersSlowly) {
  const bool isNative = server.kind() == ServerKind::pipeWireNative;
  // Without a pulse server, a native PipeWire client records.
  testing::Recorder recorder =
      isNative ? server.startNativeRecorder(
                     {.clientProperties = {{"application.id", "org.example.Early"}}})
               : server.startRecorder(recorderWithId("org.example.Early"));
  ASSERT_GE(recorder.waitUntilReady(testing::kReadyTimeout), 0) << recorder.readLastLine();
  const std::string relayPath = server.runtimeDirectory() + "/slow-relay";
  ChildProcess relay = server.startSlowRelay(
      relayPath, isNative ? server.readPipeWireSocketPath() : server.readPulseSocketPath(),
      kRelayDelay);
  ASSERT_TRUE(relay.isStarted()) << "the relay did not start";
  const std::vector<std::string> environment =
      isNative ? std::vector<std::string>{"PIPEWIRE_REMOTE=" + relayPath}
               : std::vector<std::string>{
                     "PULSE_SERVER=unix:" + relayPath,
                     "PIPEWIRE_REMOTE=" + server.runtimeDirectory() + "/no-pipewire-here"};
  const auto started = Clock::now();
  ChildProcess monitor = session.startMonitor({.extraEnvironment = environment});
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kRelayedFirstLineTimeout)) << "no first line";
  const auto took = Clock::now() - started;
  const long longestWait = readLongestRelayWait(relay);
  const std::string figures = "first line after " + std::to_string(countMilliseconds(took)) +
                              " ms; the relay kept the monitor waiting " +
                              std::to_string(longestWait) + " ms at the most for an answer";
  std::printf("%s\n", figures.c_str());
  RecordProperty("first_line_ms", int(countMilliseconds(took)));
  EXPECT_GE(longestWait, 2 * kRelayDelay.count()) << "the monitor did not talk through the relay";
  const std::string truth = makeReportLine({"org.example.Early"});
  if (line != truth && longestWait >= kFirstAnswerSilence.count()) {
    GTEST_SKIP() << "the relay itself was too slow for what the case asks: " << figures;
  }
  EXPECT_EQ(line, truth) << figures;
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramThroughSlowRelay,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pulseAudio,
                                                                  ServerKind::pipeWire,
                                                                  ServerKind::pipeWireNative})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
