// The monitor program under parents that misbehave: one that stops reading while recorders come
// and go, one that closes its input while the output is full with a line half written, one that
// stops listening, one that hands over a non-blocking output; and started with a HOME that its
// client library complains of. Every line it writes stays a whole report, the present state
// comes last, it ends with status 0 when its parent leaves (1 when its output fails otherwise),
// and nothing reaches stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/monitor_session.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::isReportLine;
using testing::kChangeTimeout;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::makeReportLine;
using testing::milliseconds;
using testing::MonitorSession;
using testing::OutputFiller;
using testing::Recorder;
using testing::recorderWithId;
using testing::ServerKind;
using testing::SoundServer;
using Clock = std::chrono::steady_clock;

constexpr int kRecorderCycles = 200;
// Private memory that the monitor wrote may move by a few pages from run to run (the heap, a
// thread's stack); what a queue held up by its parent piles up is more (+120 to +176 kB over 200
// cycles). Clean pages are left out: the program's and its libraries' count as private only while
// no other process maps them, and a monitor of a test running beside this one may end meanwhile.
constexpr long kMemoryBoundKb = 64;
// Ending takes milliseconds; held up by the full pipe, it would wait for the parent to read.
// ThreadSanitizer's own end first sleeps for 1 s (atexit_sleep_ms), to catch races at exit.
#ifdef AIM_SANITIZED
constexpr milliseconds kPromptExit{3000};
#else
constexpr milliseconds kPromptExit{1000};
#endif
// How often to look whether the monitor has written into the page of the pipe a read freed.
constexpr milliseconds kPipePoll{1};
// A refresh burst's last attempt comes 2 s after the change that starts it.
constexpr milliseconds kBurstCourse{2500};
// Runs of the parent that stops listening: the end must come every time, not by luck.
constexpr int kClosedOutputRuns = 10;
// The pulse path: PipeWire's own socket out of the monitor's reach.
const std::string kNoPipeWireSocket = "PIPEWIRE_REMOTE=/nonexistent/pipewire-0";

// Reads lines until every one of fillerLines filler lines has come; each other line on the way
// must be a whole report.
void skipFiller(ChildProcess& monitor, int fillerLines) {
  std::string line;
  for (int read = 0; read < fillerLines;) {
    ASSERT_TRUE(monitor.readLine(line, kChangeTimeout)) << read << " filler lines came back";
    if (OutputFiller::isFillerLine(line)) {
      ++read;
    } else {
      EXPECT_TRUE(isReportLine(line));
    }
  }
}

class ParentTest : public testing::ServerSessionTest {};

TEST_P(ParentTest, OneThatStopsReadingHoldsUpNothingAndReadsThePresentOnceItReadsAgain) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  // One cycle read as it comes: the memory before is that of a monitor serving its server (the
  // first line may come before the connection is made, when the server is slow to answer).
  Recorder first = session.startReadyRecorder(recorderWithId("org.example.First"));
  MonitorSession::expectNextLine(monitor, makeReportLine({"org.example.First"}));
  first.process().kill();
  MonitorSession::expectNextLine(monitor, kEmptyReport);
  const OutputFiller filler(monitor.pid());
  ASSERT_TRUE(filler.isOpen());
  const long before = testing::readPrivateDirtyKb(monitor.pid());
  const int fillerLines = filler.fill();
  ASSERT_GT(fillerLines, 0);
  // Two rounds of cycles while it does not read: what a held-up queue piles up comes in both. The
  // monitor's memory once stepped up by about 200 kB within one round, in a run of the whole suite
  // inside Debian 13 (libpipewire 1.4.2; cause not found): the quieter round is the one bounded.
  const auto runCycles = [&](const std::string& round) {
    // A recorder that could not start says why once: the rest would fail the same way.
    for (int cycle = 0; cycle < kRecorderCycles && !HasFailure(); ++cycle) {
      Recorder recorder = session.startReadyRecorder(
          recorderWithId("org.example." + round + std::to_string(cycle)));
      recorder.process().kill();
    }
  };
  runCycles("First");
  const long between = testing::readPrivateDirtyKb(monitor.pid());
  runCycles("Second");
  Recorder present = session.startReadyRecorder(recorderWithId("org.example.Present"));
  const long after = testing::readPrivateDirtyKb(monitor.pid());
  RecordProperty("private_dirty_kb_before", int(before));
  RecordProperty("private_dirty_kb_between", int(between));
  RecordProperty("private_dirty_kb_after", int(after));
  EXPECT_GT(before, 0);
#ifndef AIM_SANITIZED
  // Left out of the sanitizer builds: their shadow memory and allocator's quarantine grow with
  // every allocation, whatever the program keeps.
  EXPECT_LE(std::min(between - before, after - between), kMemoryBoundKb)
      << "grew from " << before << " kB to " << between << " kB, then to " << after << " kB";
#endif

  skipFiller(monitor, fillerLines);
  MonitorSession::expectLineSoon(monitor, makeReportLine({"org.example.Present"}), kChangeTimeout);
  MonitorSession::expectNoLine(monitor);
  MonitorSession::expectEndsAtOnce(monitor);
}

TEST_P(ParentTest, OneThatClosesItsInputWhileALineIsHalfWrittenToAFullPipeEndsItAtOnce) {
  ChildProcess monitor = session.startMonitor();
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  std::vector<std::string> identifiers;
  std::vector<Recorder> recorders;
  for (int i = 0; i < testing::kLongLineIdentifiers; ++i) {
    identifiers.push_back(testing::makeLongIdentifier(i));
    recorders.push_back(session.startReadyRecorder(recorderWithId(identifiers.back())));
  }
  MonitorSession::expectLineSoon(monitor, makeReportLine(identifiers), kChangeTimeout);

  std::optional<OutputFiller> filler{std::in_place, monitor.pid()};
  const int fillerLines = filler->fill();
  const int full = filler->countHeldBytes();
  ASSERT_GT(fillerLines, 1);
  // Frees one page of the pipe; the next line is longer than that.
  std::string line;
  ASSERT_TRUE(monitor.readLine(line, kChangeTimeout));
  ASSERT_TRUE(OutputFiller::isFillerLine(line));
  recorders.back().process().kill();
  identifiers.pop_back();
  const std::string due = makeReportLine(identifiers) + "\n";
  const auto deadline = Clock::now() + kChangeTimeout;
  while (filler->countHeldBytes() < full && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPipePoll);
  }
  ASSERT_EQ(filler->countHeldBytes(), full) << "the monitor wrote nothing into the page freed";

  monitor.closeInput();
  EXPECT_EQ(monitor.waitForExit(kPromptExit), 0) << "no prompt end with status 0";
  // What the pipe holds: the rest of the filler, then the beginning of the line due.
  filler.reset();
  skipFiller(monitor, fillerLines - 1);
  EXPECT_FALSE(monitor.readLine(line, kChangeTimeout)) << "a whole line came: " << line;
  const std::string& unfinished = monitor.readUnfinishedLine();
  EXPECT_FALSE(unfinished.empty());
  EXPECT_LT(unfinished.size(), due.size());
  EXPECT_TRUE(due.starts_with(unfinished)) << "not the beginning of the line due";
}

TEST_P(ParentTest, OneThatStopsListeningEndsItWithStatusZeroEveryTime) {
  for (int run = 0; run < kClosedOutputRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildProcess monitor = session.startMonitor();
    std::string first;
    ASSERT_TRUE(monitor.readLine(first, kChangeTimeout));
    EXPECT_TRUE(isReportLine(first));
    monitor.closeOutput();
    // A recorder of its own in each run: whatever the first line held, a line is due.
    Recorder recorder =
        session.startReadyRecorder(recorderWithId("org.example.Due" + std::to_string(run)));
    EXPECT_EQ(monitor.waitForExit(kChangeTimeout), 0);
    recorder.process().kill();
  }
}

TEST_P(ParentTest, OneThatHandsOverANonBlockingOutputAndReadsLateGetsThePresent) {
  ChildProcess monitor = session.startMonitor({.isOutputNonBlocking = true});
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  const OutputFiller filler(monitor.pid());
  const int fillerLines = filler.fill();
  ASSERT_GT(fillerLines, 0);
  // A second monitor, read as it writes, tells when the line is due. The parent reads late: once
  // the witness's refresh burst has run its course with nothing more to say, the monitor under
  // test has met its full pipe with the line due, whichever attempt of its own burst found it.
  ChildProcess witness = session.startMonitor();
  MonitorSession::expectNextLine(witness, kEmptyReport, kFirstLineTimeout);
  Recorder recorder = session.startReadyRecorder(recorderWithId("org.example.Late"));
  MonitorSession::expectNextLine(witness, makeReportLine({"org.example.Late"}));
  MonitorSession::expectNoLine(witness, kBurstCourse);

  skipFiller(monitor, fillerLines);
  MonitorSession::expectLineSoon(monitor, makeReportLine({"org.example.Late"}), kChangeTimeout);
  MonitorSession::expectNoLine(monitor);
  MonitorSession::expectEndsAtOnce(monitor);
  MonitorSession::expectEndsAtOnce(witness);
}

// A standard output that fails a write for any reason but the parent's leave (here a full disk):
// no line can reach the parent any more, and the monitor says so by ending with status 1.
TEST(Parent, AnOutputThatFailsForAnotherReasonEndsItWithStatusOne) {
  SoundServer server(ServerKind::pulseAudio);  // never started: no server answers
  MonitorSession session(server);
  ChildProcess monitor = session.startMonitor({.outputPath = "/dev/full"});
  EXPECT_EQ(monitor.waitForExit(kChangeTimeout), 1);
  session.expectQuietStderr();
}

INSTANTIATE_TEST_SUITE_P(Servers, ParentTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                         [](const auto& info) { return testing::nameOf(info.param); });

// A directory the monitor cannot write. For a user, its permissions; for root, whom permissions
// do not stop, a read-only bind mount of it, in a mount namespace of this test process's own
// that the monitor inherits; where no mount is allowed, a path under a regular file.
// Threading: made before any thread of the test's (a mount namespace is unshared only alone).
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(const std::string& parent) : directory(parent + "/unwritable") {
    mkdir(directory.c_str(), 0755);
    if (geteuid() != 0) {
      chmod(directory.c_str(), 0555);
      usable = directory;
    } else if (unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      isMounted = true;
      if (mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
          0) {
        usable = directory;
      }
    }
    if (usable.empty()) {
      const std::string file = parent + "/regular-file";
      close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      usable = file + "/home";
    }
  }
  ~UnwritableDirectory() {
    if (isMounted) umount2(directory.c_str(), MNT_DETACH);
    chmod(directory.c_str(), 0755);
  }
  UnwritableDirectory(const UnwritableDirectory&) = delete;
  UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;

  const std::string& path() const { return usable; }

 private:
  std::string directory;
  std::string usable;
  bool isMounted = false;
};

// The server the monitor finds, if any: PulseAudio, or PipeWire through its pulse server (the
// only way the monitor loads libpulse there).
enum class Reachable { none, pulseAudio, pipeWirePulseServer };

class HomeTest : public ::testing::TestWithParam<Reachable> {
 protected:
  void SetUp() override {
    if (GetParam() == Reachable::none) return;
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  void TearDown() override { session.expectQuietStderr(); }

  SoundServer server{GetParam() == Reachable::pipeWirePulseServer ? ServerKind::pipeWire
                                                                  : ServerKind::pulseAudio};
  MonitorSession session{server};
};

// libpulse prints to stderr at each connection, with a server or without, when it finds no
// absolute HOME, or no cookie and no way to make one.
TEST_P(HomeTest, NothingReachesStderrAndTheFirstLineIsTheTruthWhateverTheHome) {
  const UnwritableDirectory unwritable(server.runtimeDirectory());
  EXPECT_NE(mkdir((unwritable.path() + "/.config").c_str(), 0700), 0) << unwritable.path();
  std::optional<Recorder> recorder;
  std::string expected = kEmptyReport;
  if (GetParam() != Reachable::none) {
    recorder = session.startReadyRecorder(recorderWithId("org.example.Home"));
    expected = makeReportLine({"org.example.Home"});
  }
  static const struct {
    const char* name;
    bool isUnwritable;
    const char* home;
  } homes[] = {{"empty", false, ""}, {"relative", false, "home"}, {"unwritable", true, ""}};
  for (const auto& home : homes) {
    SCOPED_TRACE(home.name);
    std::vector<std::string> environment = {
        "HOME=" + (home.isUnwritable ? unwritable.path() : std::string(home.home))};
    if (GetParam() == Reachable::pipeWirePulseServer) environment.push_back(kNoPipeWireSocket);
    ChildProcess monitor = session.startMonitor({.extraEnvironment = environment});
    MonitorSession::expectNextLine(monitor, expected, kFirstLineTimeout);
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, HomeTest,
                         ::testing::Values(Reachable::none, Reachable::pulseAudio,
                                           Reachable::pipeWirePulseServer),
                         [](const auto& info) {
                           switch (info.param) {
                             case Reachable::pulseAudio:
                               return "PulseAudio";
                             case Reachable::pipeWirePulseServer:
                               return "PipeWirePulseServer";
                             case Reachable::none:
                               break;
                           }
                           return "NoServer";
                         });

}  // namespace
}  // namespace aim
