#include "e2e/monitor_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <utf8proc.h>

#include "memory_figures.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace aim::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A dead monitor's pipe must fail a write, not kill the test with SIGPIPE.
const bool isSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int waitForAdoptedExit(pid_t pid, milliseconds timeout) {
  // How often to look; an exit that comes at once is seen within this.
  constexpr milliseconds kExitPoll{5};
  int status = -1;
  pid_t reaped = 0;
  const auto deadline = Clock::now() + timeout;
  // waitpid gives 0 while the process still runs, its pid once reaped, and -1 when it is not ours
  // to wait for. It is asked before the clock, so even a zero timeout looks once.
  while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(kExitPoll);
  }
  if (reaped == 0) {
    kill(pid, SIGKILL);
    // Blocks until the killed process is reaped, so no zombie stays behind. reaped is still 0,
    // which makes the result -1.
    waitpid(pid, nullptr, 0);
  }
  return reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long readPrivateDirtyKb(pid_t pid) { return bench::readMemory(pid).dirtyKb; }

// The library allocates the result with malloc, hence the free deleter. It returns null for
// invalid UTF-8, which becomes an empty string here; text after an embedded NUL is ignored.
std::string composeForOrder(const std::string& text) {
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())), &std::free);
  return composed ? std::string(reinterpret_cast<const char*>(composed.get())) : std::string();
}

::testing::AssertionResult isReportLine(const std::string& line) {
  const nlohmann::json report = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << line;
  if (!report.is_object() || report.size() != 1 || !report.contains("inputs") ||
      !report["inputs"].is_array()) {
    return ::testing::AssertionFailure() << "not a report: " << line;
  }
  std::vector<std::string> keys;
  for (const auto& input : report["inputs"]) {
    if (!input.is_string()) return ::testing::AssertionFailure() << "not a string in: " << line;
    keys.push_back(composeForOrder(input.get<std::string>()));
  }
  // Looks for a neighbour that is not strictly greater, so one pass catches both disorder and
  // duplicates: "b", "a" fails, and so do the composed and decomposed forms of "café", whose keys
  // are equal.
  if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) {
    return ::testing::AssertionFailure() << "not sorted and distinct: " << line;
  }
  return ::testing::AssertionSuccess();
}

ChildProcess MonitorSession::startMonitor(ProgramOptions options,
                                          std::vector<std::string> arguments) {
  // The number is the count of earlier monitors: monitor-0-stderr.log, then monitor-1-stderr.log.
  // Any errorPath the caller set is replaced.
  errorPaths.push_back(server.runtimeDirectory() + "/monitor-" + std::to_string(errorPaths.size()) +
                       "-stderr.log");
  options.errorPath = errorPaths.back();
  arguments.insert(arguments.begin(), AIM_MONITOR_PROGRAM);
  return server.startProgram(arguments, options);
}

Recorder MonitorSession::startReadyRecorder(const RecorderOptions& options) const {
  Recorder recorder = server.startRecorder(options);
  EXPECT_GE(recorder.waitUntilReady(kReadyTimeout), 0)
      << "a recorder did not get ready: " << recorder.readLastLine()
      << server.describeEndedDaemons();
  return recorder;
}

void MonitorSession::expectQuietStderr() const {
  for (const std::string& path : errorPaths) {
    EXPECT_EQ(readFile(path), "") << "the monitor wrote to stderr (" << path << ")";
  }
}

std::vector<pid_t> MonitorSession::readWatchedProcessIds(const ChildProcess& monitor) const {
  std::vector<pid_t> pids = server.readProcessIds();
  pids.push_back(monitor.pid());
  return pids;
}

void MonitorSession::expectNextLine(ChildProcess& monitor, const std::string& expected,
                                    milliseconds timeout) {
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, timeout)) << "no line; expected " << expected;
  EXPECT_TRUE(isReportLine(line));
  EXPECT_EQ(line, expected);
}

void MonitorSession::expectLineSoon(ChildProcess& monitor, const std::string& expected,
                                    milliseconds timeout) {
  // One deadline covers all the lines read, so a stream of other reports cannot prolong the wait.
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (
      monitor.readLine(line, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))) {
    EXPECT_TRUE(isReportLine(line));
    if (line == expected) return;
  }
  ADD_FAILURE() << "no line " << expected << " in time; the last was " << line;
}

void MonitorSession::expectNoLine(ChildProcess& monitor, milliseconds period) {
  std::string line;
  EXPECT_FALSE(monitor.readLine(line, period)) << "unexpected line: " << line;
}

void MonitorSession::expectEndsAtOnce(ChildProcess& monitor) {
  monitor.closeInput();
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
}

}  // namespace aim::testing
