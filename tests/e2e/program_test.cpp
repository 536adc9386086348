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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_server.h"

namespace aim {
namespace {

using std::chrono::milliseconds;
using testing::ChildProcess;
using testing::ProgramOptions;
using testing::RecorderOptions;
using testing::ServerKind;
using testing::SoundServer;
using Clock = std::chrono::steady_clock;

// Bounds that only keep a broken run from hanging: a first line comes within the service's
// 500 ms start-up wait, a change within a refresh burst (2 s) or a poll period (3 s).
constexpr milliseconds kFirstLineTimeout{2000};
constexpr milliseconds kChangeTimeout{6000};
constexpr milliseconds kExitTimeout{2000};
constexpr milliseconds kReadyTimeout{5000};
// How long to watch for a line that must not come.
constexpr milliseconds kQuietPeriod{700};

constexpr char kEmpty[] = R"({"inputs":[]})";

// A dead child's pipe must fail a write, not kill the test with SIGPIPE.
const bool isSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Returns the resident set size of a process in kB, or -1.
long readResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

RecorderOptions recorderWithId(const std::string& applicationId) {
  return {.clientProperties = {{"application.id", applicationId}}};
}

std::string lineOf(const std::vector<std::string>& ids) {
  std::string line = R"({"inputs":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) line += (i ? ",\"" : "\"") + ids[i] + "\"";
  return line + "]}";
}

// Runs the monitor against a runtime directory: with no server unless the test starts one.
class MonitorProgram {
 public:
  explicit MonitorProgram(const SoundServer& server)
      : server(server), errorPath(server.runtimeDirectory() + "/monitor-stderr.log") {}

  ChildProcess start(std::vector<std::string> arguments = {}, bool hasInput = true) {
    arguments.insert(arguments.begin(), AIM_MONITOR_PROGRAM);
    return server.startProgram(arguments, {.hasInputPipe = hasInput, .errorPath = errorPath});
  }
  std::string readErrors() const { return readFile(errorPath); }

 private:
  const SoundServer& server;
  const std::string errorPath;
};

class ProgramWithoutServer : public ::testing::Test {
 protected:
  SoundServer server{ServerKind::pulseAudio};  // never started: its socket does not exist
  MonitorProgram program{server};

  void TearDown() override { EXPECT_EQ(program.readErrors(), "") << "the monitor wrote to stderr"; }
};

TEST_F(ProgramWithoutServer, WritesTheEmptyListPromptly) {
  ChildProcess monitor = program.start();
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kFirstLineTimeout));
  EXPECT_EQ(line, kEmpty);
}

TEST_F(ProgramWithoutServer, IgnoresItsInputAndEndsWithStatusZeroWhenItCloses) {
  ChildProcess monitor = program.start();
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kFirstLineTimeout));
  ASSERT_TRUE(monitor.writeLine("quit"));
  ASSERT_TRUE(monitor.writeLine(R"({"inputs":["x"]})"));
  ASSERT_TRUE(monitor.write(std::string("\0\xff\n\n", 4)));
  EXPECT_FALSE(monitor.readLine(line, kQuietPeriod)) << "unexpected line: " << line;
  const auto closed = Clock::now();
  monitor.closeInput();
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
  RecordProperty("exit_ms",
                 int(std::chrono::duration_cast<milliseconds>(Clock::now() - closed).count()));
}

TEST_F(ProgramWithoutServer, EndsAtOnceWhenItsInputIsAlreadyAtEnd) {
  ChildProcess monitor = program.start({}, /*hasInput=*/false);
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

TEST_F(ProgramWithoutServer, IgnoresItsArguments) {
  ChildProcess monitor = program.start({"--help", "-v", "--version", "/nonexistent", ""});
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kFirstLineTimeout));
  EXPECT_EQ(line, kEmpty);
  monitor.closeInput();
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

TEST_F(ProgramWithoutServer, StaysFlatWhenFloodedWithInputWithoutNewlines) {
  ChildProcess monitor = program.start();
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kFirstLineTimeout));
  const long before = readResidentKb(monitor.pid());
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(monitor.write(chunk)) << "after " << i << " MiB";
  const long after = readResidentKb(monitor.pid());
  RecordProperty("rss_before_kb", int(before));
  RecordProperty("rss_after_kb", int(after));
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 1024) << "grew from " << before << " kB to " << after << " kB";
  monitor.closeInput();
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

// The parent dies and the kernel closes its end of the pipe: the monitor, reparented to this
// test (a subreaper), must end with status 0.
TEST_F(ProgramWithoutServer, EndsWithStatusZeroWhenItsParentDies) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int told[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  const std::string errorPath = server.runtimeDirectory() + "/monitor-stderr.log";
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
  int status = -1;
  const auto deadline = Clock::now() + kExitTimeout;
  pid_t reaped = 0;
  while ((reaped = waitpid(monitor, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (reaped == 0) {
    kill(monitor, SIGKILL);
    waitpid(monitor, nullptr, 0);
  }
  ASSERT_EQ(reaped, monitor) << "the monitor outlived its parent";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class ProgramOnServer : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  void TearDown() override { EXPECT_EQ(program.readErrors(), "") << "the monitor wrote to stderr"; }

  testing::Recorder startReadyRecorder(const RecorderOptions& options) {
    testing::Recorder recorder = server.startRecorder(options);
    EXPECT_GE(recorder.waitUntilReady(kReadyTimeout), 0) << "a recorder did not get ready";
    return recorder;
  }
  // Expects the monitor's next line to be exactly this one.
  void expectNextLine(ChildProcess& monitor, const std::string& expected) {
    std::string line;
    ASSERT_TRUE(monitor.readLine(line, kChangeTimeout)) << "no line; expected " << expected;
    EXPECT_EQ(line, expected);
  }
  void expectNoLine(ChildProcess& monitor) {
    std::string line;
    EXPECT_FALSE(monitor.readLine(line, kQuietPeriod)) << "unexpected line: " << line;
  }

  SoundServer server{GetParam()};
  MonitorProgram program{server};
};

TEST_P(ProgramOnServer, FirstLineIsTheTruthWhenARecorderAlreadyRuns) {
  auto recorder = startReadyRecorder(recorderWithId("org.example.Early"));
  ChildProcess monitor = program.start();
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kFirstLineTimeout));
  EXPECT_EQ(line, lineOf({"org.example.Early"}));
}

TEST_P(ProgramOnServer, ReportsRecordersAsTheyComeAndGoSortedAndOnce) {
  ChildProcess monitor = program.start();
  expectNextLine(monitor, kEmpty);

  auto b = startReadyRecorder(recorderWithId("org.example.B"));
  expectNextLine(monitor, lineOf({"org.example.B"}));
  // Joins a source that already runs: no device notification announces it.
  auto a = startReadyRecorder(recorderWithId("org.example.A"));
  expectNextLine(monitor, lineOf({"org.example.A", "org.example.B"}));
  // Neither a second client of the same application nor a level meter changes the list.
  auto sameAsB = startReadyRecorder(recorderWithId("org.example.B"));
  auto meter = startReadyRecorder(
      {.clientProperties = {{"application.id", "org.example.Meter"}}, .isPeakDetect = true});
  a.process().stop();
  expectNextLine(monitor, lineOf({"org.example.B"}));
  b.process().stop();
  sameAsB.process().stop();
  // The meter still runs the source, so the last attempt of the burst reports.
  expectNextLine(monitor, kEmpty);
  meter.process().stop();
  expectNoLine(monitor);
  monitor.closeInput();
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramOnServer,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
