// Runs the monitor program as its parent would, against one runtime directory (with a private
// server or none), and checks what it writes: every line a whole report, nothing on stderr.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/report_line.h"
#include "support/sound_server.h"

namespace aim::testing {

using std::chrono::milliseconds;

// Bounds that only keep a broken run from hanging: a first line comes once the server's first
// picture is read (milliseconds, on an idle machine) or the server has kept silent for 0.5 s, a
// change within a refresh burst (2 s) or a poll period (3 s). They are many times what an idle
// machine takes, so that a busy one (or a sanitizer build on one) stays inside them: no clock
// bounds the monitor's own wait for its first picture. The timed checks that tell a prompt line
// from a late one have bounds of their own (below), judged against how long the machine kept the
// processes waiting.
constexpr milliseconds kFirstLineTimeout{20000};
constexpr milliseconds kChangeTimeout{10000};
constexpr milliseconds kExitTimeout{5000};
constexpr milliseconds kReadyTimeout{10000};
// How long to watch for a line that must not come after a change the server has seen.
constexpr milliseconds kQuietPeriod{700};

// A refresh looks again 0.25 s after a change when its first look finds a device running with
// nobody recording from it; a line within this bound came from the first look, not a later one.
constexpr milliseconds kFirstLookBound{240};
// The first line follows start-up at once when the server answers: connecting and listing take
// milliseconds. Held back, it would come 2 s after start; the sanitizer builds, several times
// slower, get room below that.
#ifdef AIM_SANITIZED
constexpr milliseconds kPromptFirstLine{1000};
#else
constexpr milliseconds kPromptFirstLine{300};
#endif

constexpr char kEmptyReport[] = R"({"inputs":[]})";

std::string readFile(const std::string& path);

// Waits for a process that this one reaps (its child, or an orphan it adopted as a subreaper)
// to end, and returns its exit status; -1 when it ended on a signal, or outlived the timeout
// (it is then killed).
int waitForAdoptedExit(pid_t pid, milliseconds timeout);

// Returns what a process holds of its own, in kB (-1 when it cannot be read): the pages it wrote
// and no other process maps. Its unique memory also counts the file pages that only it maps,
// which changes with whatever else runs (another monitor shares its program's pages).
long readPrivateDirtyKb(pid_t pid);

// Returns the canonical composition (NFC) of UTF-8 text, computed apart from the program's own.
std::string composeForOrder(const std::string& text);

// Checks that a line is a whole report: a JSON object with exactly the key "inputs", whose
// array holds strings, sorted by their composed form and with no two equivalent.
::testing::AssertionResult isReportLine(const std::string& line);

// The monitors and recorders of one test. Threading: the test's thread only.
class MonitorSession {
 public:
  explicit MonitorSession(const SoundServer& server) : server(server) {}

  // Starts the program with its standard input as options say (by default a pipe) and its own
  // stderr log.
  ChildProcess startMonitor(ProgramOptions options = {}, std::vector<std::string> arguments = {});
  // Starts a recorder and expects its stream to get ready.
  Recorder startReadyRecorder(const RecorderOptions& options) const;
  // Returns the processes whose turns on a CPU make a monitor's delays: the monitor and the
  // server's.
  std::vector<pid_t> readWatchedProcessIds(const ChildProcess& monitor) const;
  // Adds a failure for every monitor that wrote to stderr.
  void expectQuietStderr() const;

  // Expects the monitor's next line to be exactly this one, and a whole report.
  static void expectNextLine(ChildProcess& monitor, const std::string& expected,
                             milliseconds timeout = kChangeTimeout);
  // Reads lines until this one comes; each line on the way must be a whole report.
  static void expectLineSoon(ChildProcess& monitor, const std::string& expected,
                             milliseconds timeout);
  static void expectNoLine(ChildProcess& monitor, milliseconds period = kQuietPeriod);
  // Closes the monitor's input and expects it to end with status 0 at once.
  static void expectEndsAtOnce(ChildProcess& monitor);

 private:
  const SoundServer& server;
  std::vector<std::string> errorPaths;
};

// A test against one private server of each setup, started before the test; at its end, no
// monitor may have written to stderr.
class ServerSessionTest : public ::testing::TestWithParam<ServerSetup> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  void TearDown() override { session.expectQuietStderr(); }

  SoundServer server{GetParam()};
  MonitorSession session{server};
};

}  // namespace aim::testing
