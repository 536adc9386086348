// The monitor program under faults and hostile input: its sound server crashing and coming back,
// stopped and resumed under it, and recording clients whose identities are built to break the
// report line. Each line it writes must stay one exact, valid, sorted, deduplicated report.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"
#include "support/timed_check.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::composeForOrder;
using testing::CpuWaitMeter;
using testing::expectWithinBound;
using testing::isReportLine;
using testing::kChangeTimeout;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kQuietPeriod;
using testing::makeReportLine;
using testing::milliseconds;
using testing::MonitorSession;
using testing::Recorder;
using testing::recorderWithId;
using testing::ServerKind;
using testing::SoundServer;
using Clock = std::chrono::steady_clock;

// A lost server is looked for again with a backoff capped at 3 s, and an abandoned handshake
// takes 2 s to give up on: a server that is back is found well within this.
constexpr milliseconds kRecoveryTimeout{10000};
// A stopped server is given up once the monitor's poll (every 3 s while a device runs) has asked
// it for a round trip and the connection's watchdog (2 s) has waited for the answer.
constexpr milliseconds kStoppedServerGivenUp{6000};
// A monitor started while its server is stopped writes its first line once the server has kept
// silent for 0.5 s after the monitor asked it, as a prompt first line comes after its start.
constexpr milliseconds kSilentServerFirstLine = milliseconds(500) + testing::kPromptFirstLine;

// Runs the monitor program against one private server, as its parent would.
class FaultTest : public testing::ServerSessionTest {};

std::string nameServer(const ::testing::TestParamInfo<testing::ServerSetup>& info) {
  return testing::nameOf(info.param);
}

TEST_P(FaultTest, ReportsNothingWhenTheServerCrashesThenTheTruthAfterItRestarts) {
  ChildProcess monitor = session.startMonitor();
  session.expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  Recorder before = session.startReadyRecorder(recorderWithId("org.example.BeforeCrash"));
  session.expectNextLine(monitor, R"({"inputs":["org.example.BeforeCrash"]})");

  server.crash();
  session.expectNextLine(monitor, kEmptyReport);

  std::string error;
  ASSERT_TRUE(server.restart(error)) << error;
  Recorder after = session.startReadyRecorder(recorderWithId("org.example.AfterRestart"));
  // The next line, not merely a later one: nothing stale comes back with the reconnection.
  session.expectNextLine(monitor, R"({"inputs":["org.example.AfterRestart"]})", kRecoveryTimeout);
  after.process().stop();
  session.expectNextLine(monitor, kEmptyReport);
  session.expectEndsAtOnce(monitor);
}

// A stopped server cannot tell that a recorder ended: the monitor gives it up, says so with the
// empty list, and reports the truth again once the server resumes.
TEST_P(FaultTest, GivesUpAStoppedServerAndReportsTheTruthOnceItResumes) {
  Recorder early = session.startReadyRecorder(recorderWithId("org.example.Early"));
  ChildProcess running = session.startMonitor();
  session.expectNextLine(running, R"({"inputs":["org.example.Early"]})", kFirstLineTimeout);

  server.protocolServer().signal(SIGSTOP);
  // A monitor started now cannot learn anything: it says so with the empty list, on time.
  const auto startedAt = Clock::now();
  ChildProcess startedWhileStopped = session.startMonitor();
  const CpuWaitMeter startMeter({startedWhileStopped.pid()});
  session.expectNextLine(startedWhileStopped, kEmptyReport, kFirstLineTimeout);
  RecordProperty("first_line_ms",
                 int(std::chrono::duration_cast<milliseconds>(Clock::now() - startedAt).count()));
  expectWithinBound(Clock::now() - startedAt, kSilentServerFirstLine, startMeter,
                    "the first line from a stopped server");
  early.process().kill();
  const auto ended = Clock::now();
  const CpuWaitMeter meter({running.pid()});
  session.expectNextLine(running, kEmptyReport, kStoppedServerGivenUp + kChangeTimeout);
  RecordProperty("empty_line_ms",
                 int(std::chrono::duration_cast<milliseconds>(Clock::now() - ended).count()));
  expectWithinBound(Clock::now() - ended, kStoppedServerGivenUp, meter, "giving up the server");
  Recorder late = server.startRecorder(recorderWithId("org.example.Late"));

  server.protocolServer().signal(SIGCONT);
  ASSERT_GE(late.waitUntilReady(kRecoveryTimeout), 0) << late.readLastLine();
  const std::string truth = R"({"inputs":["org.example.Late"]})";
  session.expectLineSoon(running, truth, kRecoveryTimeout);
  session.expectLineSoon(startedWhileStopped, truth, kRecoveryTimeout);
  late.process().stop();
  session.expectNextLine(running, kEmptyReport);
  session.expectNextLine(startedWhileStopped, kEmptyReport);
  session.expectEndsAtOnce(running);
  session.expectEndsAtOnce(startedWhileStopped);
}

// When the parent lets go while the server is stopped, the monitor ends at once, whatever it
// was doing: reporting from an old picture, waiting out its start-up, or retrying a handshake.
TEST_P(FaultTest, EndsAtOnceOnEndOfInputWhileTheServerIsStopped) {
  Recorder recorder = session.startReadyRecorder(recorderWithId("org.example.App"));
  ChildProcess beforeStop = session.startMonitor();
  session.expectNextLine(beforeStop, R"({"inputs":["org.example.App"]})", kFirstLineTimeout);
  server.protocolServer().signal(SIGSTOP);

  ChildProcess inStartup = session.startMonitor();
  ChildProcess afterFirstLine = session.startMonitor();
  session.expectNextLine(afterFirstLine, kEmptyReport, kFirstLineTimeout);
  const struct {
    const char* name;
    ChildProcess& monitor;
  } kCases[] = {
      {"in its start-up wait", inStartup},
      {"after its first line", afterFirstLine},
      {"running from before the stop", beforeStop},
  };
  for (const auto& entry : kCases) {
    SCOPED_TRACE(entry.name);
    const auto closed = Clock::now();
    session.expectEndsAtOnce(entry.monitor);
    RecordProperty(std::string("exit_ms ") + entry.name,
                   int(std::chrono::duration_cast<milliseconds>(Clock::now() - closed).count()));
  }
  server.protocolServer().signal(SIGCONT);
}

struct HostileIdentity {
  const char* name;
  std::string id;
  // The identifier as it must appear between the quotes of the line.
  std::string escaped;
};

const HostileIdentity kHostileIdentities[] = {
    {"quotes", R"(say "hi")", R"(say \"hi\")"},
    {"backslashes", R"(C:\apps\)", R"(C:\\apps\\)"},
    {"slashes", "/usr/bin/app", R"(\/usr\/bin\/app)"},
    {"newline", "two\nlines", R"(two\nlines)"},
    {"short escapes", "\b\f\r\t.tail", R"(\b\f\r\t.tail)"},
    {"other controls", "\x01\x1b[31m\x1f", R"(\u0001\u001b[31m\u001f)"},
    {"delete", "del\x7f", "del\x7f"},
    {"a line of its own", "\"]}\n{\"inputs\":[\"evil", R"(\"]}\n{\"inputs\":[\"evil)"},
    {"non-ASCII", "org.例え.アプリ", "org.例え.アプリ"},
    {"outside the BMP", "mic\U0001F399\uFE0F", "mic\U0001F399\uFE0F"},
    {"line separator", "a\u2028b", "a\u2028b"},
    {"the longest written", "org." + std::string(251, 'n'), "org." + std::string(251, 'n')},
};

// Recorders join one by one; every line must be exactly the report of those recording so far.
TEST_P(FaultTest, WritesHostileIdentitiesAsOneExactLineEach) {
  ChildProcess monitor = session.startMonitor();
  session.expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  std::vector<Recorder> recorders;
  std::vector<const HostileIdentity*> recording;
  for (const HostileIdentity& identity : kHostileIdentities) {
    SCOPED_TRACE(identity.name);
    recorders.push_back(session.startReadyRecorder(recorderWithId(identity.id)));
    recording.push_back(&identity);
    std::sort(recording.begin(), recording.end(), [](const auto* a, const auto* b) {
      return composeForOrder(a->id) < composeForOrder(b->id);
    });
    std::vector<std::string> escaped;
    for (const HostileIdentity* entry : recording) escaped.push_back(entry->escaped);
    std::string line;
    ASSERT_TRUE(monitor.readLine(line, kChangeTimeout));
    ASSERT_TRUE(isReportLine(line));
    EXPECT_EQ(line, makeReportLine(escaped));
    const nlohmann::json report = nlohmann::json::parse(line);
    std::vector<std::string> ids;
    for (const auto& input : report["inputs"]) ids.push_back(input.get<std::string>());
    std::vector<std::string> expectedIds;
    for (const HostileIdentity* entry : recording) expectedIds.push_back(entry->id);
    EXPECT_EQ(ids, expectedIds) << "the parsed identifiers are the ones the clients gave";
  }
  for (Recorder& recorder : recorders) recorder.process().kill();
  session.expectLineSoon(monitor, kEmptyReport, kChangeTimeout);
  session.expectEndsAtOnce(monitor);
}

// Two canonically equivalent identifiers are one application: the one seen first is written as
// it was given, and the other never makes a line of its own while they overlap.
TEST_P(FaultTest, WritesOneOfTwoEquivalentIdentifiersTheFirstSeen) {
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  const struct {
    const char* name;
    std::string first;
    std::string second;
  } kOrders[] = {
      {"composed first", composed, decomposed},
      {"decomposed first", decomposed, composed},
  };
  ChildProcess monitor = session.startMonitor();
  session.expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  for (const auto& order : kOrders) {
    SCOPED_TRACE(order.name);
    // Plain "cafe" is a different identifier, ordered before either form of "café".
    Recorder plain = session.startReadyRecorder(recorderWithId("cafe"));
    session.expectNextLine(monitor, R"({"inputs":["cafe"]})");
    Recorder first = session.startReadyRecorder(recorderWithId(order.first));
    session.expectNextLine(monitor, R"({"inputs":["cafe",")" + order.first + "\"]}");
    Recorder second = session.startReadyRecorder(recorderWithId(order.second));
    session.expectNoLine(monitor, kQuietPeriod);
    plain.process().stop();
    // The next line, so no line came for the second form in between.
    session.expectNextLine(monitor, R"({"inputs":[")" + order.first + "\"]}");
    first.process().stop();
    session.expectNoLine(monitor, kQuietPeriod);
    second.process().stop();
    session.expectNextLine(monitor, kEmptyReport);
  }
  session.expectEndsAtOnce(monitor);
}

// No application is named by more than 255 bytes: a client that gives a longer identifier is
// named by its process instead (its executable), whatever the identifier's length, and once such
// clients leave, the monitor holds no more memory than before they came.
TEST_P(FaultTest, NamesNoApplicationByAnIdentifierTooLongAndForgetsIt) {
  constexpr int kHostileClients = 20;
  constexpr long kSettledGrowthKb = 300;
  const bool isNative = GetParam().kind != ServerKind::pulseAudio;
  const std::string executable =
      std::filesystem::path(testing::readRecorderPath(isNative)).filename().string();
  // PulseAudio kicks a client whose properties come to 64 KB.
  const std::size_t hostileBytes = isNative ? 64 * 1024 : 60 * 1024;
  const auto startRecorder = [&](const std::string& id) {
    Recorder recorder =
        isNative ? server.startNativeRecorder({.clientProperties = {{"application.id", id}}})
                 : server.startRecorder(recorderWithId(id));
    EXPECT_GE(recorder.waitUntilReady(testing::kReadyTimeout), 0) << recorder.readLastLine();
    return recorder;
  };
  ChildProcess monitor = session.startMonitor();
  session.expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  // As many ordinary clients first, so that what that many clients bring in (the mirrors' tables,
  // the threads' stacks and arenas, the names looked up) is there before the count, and only what
  // the long identifiers cost is counted.
  std::vector<Recorder> warmUp;
  for (int i = 0; i < kHostileClients; ++i) warmUp.push_back(startRecorder("org.example.WarmUp"));
  session.expectNextLine(monitor, makeReportLine({"org.example.WarmUp"}));
  for (Recorder& recorder : warmUp) recorder.process().stop();
  session.expectNextLine(monitor, kEmptyReport);
  session.expectNoLine(monitor, kQuietPeriod);
  // Two rounds: memory that a round leaves behind by chance (the heap fragmented another way on a
  // busy machine) is left behind once, while what the monitor kept of the identifiers would grow
  // in both. The quieter round is bounded.
  long quieterGrowth = -1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const long before = testing::readPrivateDirtyKb(monitor.pid());
    std::vector<Recorder> hostile;
    hostile.push_back(startRecorder("org." + std::string(252, 'n')));  // 256 bytes
    session.expectNextLine(monitor, makeReportLine({executable}));
    for (int i = 1; i < kHostileClients; ++i) {
      hostile.push_back(startRecorder("org." + std::string(hostileBytes, char('a' + i))));
    }
    Recorder named = startRecorder("org.example.Named");
    // The next line, so no line named any of the others otherwise.
    session.expectNextLine(monitor, makeReportLine({executable, "org.example.Named"}));
    const long during = testing::readPrivateDirtyKb(monitor.pid());
    named.process().stop();
    session.expectNextLine(monitor, makeReportLine({executable}));
    for (Recorder& recorder : hostile) recorder.process().stop();
    session.expectNextLine(monitor, kEmptyReport);
    session.expectNoLine(monitor, kQuietPeriod);
    const long after = testing::readPrivateDirtyKb(monitor.pid());
    const std::string roundName = "round " + std::to_string(round) + " ";
    RecordProperty(roundName + "private_dirty_kb_before", int(before));
    RecordProperty(roundName + "private_dirty_kb_during", int(during));
    RecordProperty(roundName + "private_dirty_kb_after", int(after));
    EXPECT_GT(before, 0);
    std::printf("round %d: %ld kB before, %ld during, %ld after\n", round, before, during, after);
    if (quieterGrowth < 0 || after - before < quieterGrowth) quieterGrowth = after - before;
  }
  EXPECT_LT(quieterGrowth, kSettledGrowthKb);
  session.expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, FaultTest,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pulseAudio,
                                                                  ServerKind::pipeWire})),
                         nameServer);

}  // namespace
}  // namespace aim
