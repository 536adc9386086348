// The monitor program under faults and hostile input: its sound server crashing and coming back,
// stopped and resumed under it, and recording clients whose identities are built to break the
// report line. Each line it writes must stay one exact, valid, sorted, deduplicated report.
#include <gtest/gtest.h>
#include <signal.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/sound_server.h"

namespace aim {
namespace {

using std::chrono::milliseconds;
using testing::ChildProcess;
using testing::Recorder;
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
// A lost server is looked for again with a backoff capped at 3 s, and an abandoned handshake
// takes 2 s to give up on: a server that is back is found well within this.
constexpr milliseconds kRecoveryTimeout{10000};
// Long enough for the monitor's 3 s poll to run once while the server cannot answer.
constexpr milliseconds kPollPeriodAndMargin{3500};
// How long to watch for a line that must not come after a change the server has seen.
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

// Returns the canonical composition (NFC) of UTF-8 text, the key identifiers are ordered by.
std::string composeCanonically(const std::string& text) {
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())), &std::free);
  return composed ? std::string(reinterpret_cast<const char*>(composed.get())) : std::string();
}

// Checks that a line is a whole report: a JSON object with exactly the key "inputs", whose
// array holds strings, sorted by their composed form and with no two equivalent.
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
    keys.push_back(composeCanonically(input.get<std::string>()));
  }
  if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) != keys.end()) {
    return ::testing::AssertionFailure() << "not sorted and distinct: " << line;
  }
  return ::testing::AssertionSuccess();
}

RecorderOptions recorderWithId(const std::string& applicationId) {
  return {.clientProperties = {{"application.id", applicationId}}};
}

// Builds the line for identifiers given already escaped, in the order given.
std::string lineOfEscaped(const std::vector<std::string>& escaped) {
  std::string line = R"({"inputs":[)";
  for (std::size_t i = 0; i < escaped.size(); ++i) line += (i ? ",\"" : "\"") + escaped[i] + "\"";
  return line + "]}";
}

// Runs the monitor program against one private server, as its parent would.
class FaultTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  void TearDown() override {
    for (const std::string& path : errorPaths) {
      EXPECT_EQ(readFile(path), "") << "the monitor wrote to stderr (" << path << ")";
    }
  }

  ChildProcess startMonitor() {
    errorPaths.push_back(server.runtimeDirectory() + "/monitor-" +
                         std::to_string(errorPaths.size()) + "-stderr.log");
    return server.startProgram({AIM_MONITOR_PROGRAM}, {.errorPath = errorPaths.back()});
  }
  Recorder startReadyRecorder(const RecorderOptions& options) {
    Recorder recorder = server.startRecorder(options);
    EXPECT_GE(recorder.waitUntilReady(kReadyTimeout), 0)
        << "a recorder did not get ready: " << recorder.readLastLine();
    return recorder;
  }
  // Expects the monitor's next line to be exactly this one, and a whole report.
  void expectNextLine(ChildProcess& monitor, const std::string& expected,
                      milliseconds timeout = kChangeTimeout) {
    std::string line;
    ASSERT_TRUE(monitor.readLine(line, timeout)) << "no line; expected " << expected;
    EXPECT_TRUE(isReportLine(line));
    EXPECT_EQ(line, expected);
  }
  // Reads lines until this one comes; each line on the way must be a whole report.
  void expectLineSoon(ChildProcess& monitor, const std::string& expected, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (
        monitor.readLine(line, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))) {
      EXPECT_TRUE(isReportLine(line));
      if (line == expected) return;
    }
    ADD_FAILURE() << "no line " << expected << " in time; the last was " << line;
  }
  void expectNoLine(ChildProcess& monitor, milliseconds period) {
    std::string line;
    EXPECT_FALSE(monitor.readLine(line, period)) << "unexpected line: " << line;
  }
  void expectEndsAtOnce(ChildProcess& monitor) {
    monitor.closeInput();
    EXPECT_EQ(monitor.waitForExit(kExitTimeout), 0);
  }

  SoundServer server{GetParam()};
  std::vector<std::string> errorPaths;
};

std::string nameServer(const ::testing::TestParamInfo<ServerKind>& info) {
  return testing::nameOf(info.param);
}

TEST_P(FaultTest, ReportsNothingWhenTheServerCrashesThenTheTruthAfterItRestarts) {
  ChildProcess monitor = startMonitor();
  expectNextLine(monitor, kEmpty, kFirstLineTimeout);
  Recorder before = startReadyRecorder(recorderWithId("org.example.BeforeCrash"));
  expectNextLine(monitor, R"({"inputs":["org.example.BeforeCrash"]})");

  server.crash();
  expectNextLine(monitor, kEmpty);

  std::string error;
  ASSERT_TRUE(server.restart(error)) << error;
  Recorder after = startReadyRecorder(recorderWithId("org.example.AfterRestart"));
  // The next line, not merely a later one: nothing stale comes back with the reconnection.
  expectNextLine(monitor, R"({"inputs":["org.example.AfterRestart"]})", kRecoveryTimeout);
  after.process().stop();
  expectNextLine(monitor, kEmpty);
  expectEndsAtOnce(monitor);
}

TEST_P(FaultTest, RidesOutAStoppedServerAndReportsTheTruthOnceItResumes) {
  Recorder early = startReadyRecorder(recorderWithId("org.example.Early"));
  ChildProcess running = startMonitor();
  expectNextLine(running, R"({"inputs":["org.example.Early"]})", kFirstLineTimeout);

  server.protocolServer().signal(SIGSTOP);
  // A monitor started now cannot learn anything: it says so with the empty list, on time.
  ChildProcess startedWhileStopped = startMonitor();
  expectNextLine(startedWhileStopped, kEmpty, kFirstLineTimeout);
  early.process().kill();
  Recorder late = server.startRecorder(recorderWithId("org.example.Late"));
  // Neither the poll nor the abandoned handshake makes up a change the server has not told.
  expectNoLine(running, kPollPeriodAndMargin);

  server.protocolServer().signal(SIGCONT);
  ASSERT_GE(late.waitUntilReady(kRecoveryTimeout), 0) << late.readLastLine();
  const std::string truth = R"({"inputs":["org.example.Late"]})";
  expectLineSoon(running, truth, kRecoveryTimeout);
  expectLineSoon(startedWhileStopped, truth, kRecoveryTimeout);
  late.process().stop();
  expectNextLine(running, kEmpty);
  expectNextLine(startedWhileStopped, kEmpty);
  expectEndsAtOnce(running);
  expectEndsAtOnce(startedWhileStopped);
}

// When the parent lets go while the server is stopped, the monitor ends at once, whatever it
// was doing: reporting from an old picture, waiting out its start-up, or retrying a handshake.
TEST_P(FaultTest, EndsAtOnceOnEndOfInputWhileTheServerIsStopped) {
  Recorder recorder = startReadyRecorder(recorderWithId("org.example.App"));
  ChildProcess beforeStop = startMonitor();
  expectNextLine(beforeStop, R"({"inputs":["org.example.App"]})", kFirstLineTimeout);
  server.protocolServer().signal(SIGSTOP);

  ChildProcess inStartup = startMonitor();
  ChildProcess afterFirstLine = startMonitor();
  expectNextLine(afterFirstLine, kEmpty, kFirstLineTimeout);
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
    expectEndsAtOnce(entry.monitor);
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
    {"4 KB", "org." + std::string(4092, 'n'), "org." + std::string(4092, 'n')},
};

// Recorders join one by one; every line must be exactly the report of those recording so far.
TEST_P(FaultTest, WritesHostileIdentitiesAsOneExactLineEach) {
  ChildProcess monitor = startMonitor();
  expectNextLine(monitor, kEmpty, kFirstLineTimeout);
  std::vector<Recorder> recorders;
  std::vector<const HostileIdentity*> recording;
  for (const HostileIdentity& identity : kHostileIdentities) {
    SCOPED_TRACE(identity.name);
    recorders.push_back(startReadyRecorder(recorderWithId(identity.id)));
    recording.push_back(&identity);
    std::sort(recording.begin(), recording.end(), [](const auto* a, const auto* b) {
      return composeCanonically(a->id) < composeCanonically(b->id);
    });
    std::vector<std::string> escaped;
    for (const HostileIdentity* entry : recording) escaped.push_back(entry->escaped);
    std::string line;
    ASSERT_TRUE(monitor.readLine(line, kChangeTimeout));
    ASSERT_TRUE(isReportLine(line));
    EXPECT_EQ(line, lineOfEscaped(escaped));
    const nlohmann::json report = nlohmann::json::parse(line);
    std::vector<std::string> ids;
    for (const auto& input : report["inputs"]) ids.push_back(input.get<std::string>());
    std::vector<std::string> expectedIds;
    for (const HostileIdentity* entry : recording) expectedIds.push_back(entry->id);
    EXPECT_EQ(ids, expectedIds) << "the parsed identifiers are the ones the clients gave";
  }
  for (Recorder& recorder : recorders) recorder.process().kill();
  expectLineSoon(monitor, kEmpty, kChangeTimeout);
  expectEndsAtOnce(monitor);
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
  ChildProcess monitor = startMonitor();
  expectNextLine(monitor, kEmpty, kFirstLineTimeout);
  for (const auto& order : kOrders) {
    SCOPED_TRACE(order.name);
    // Plain "cafe" is a different identifier, ordered before either form of "café".
    Recorder plain = startReadyRecorder(recorderWithId("cafe"));
    expectNextLine(monitor, R"({"inputs":["cafe"]})");
    Recorder first = startReadyRecorder(recorderWithId(order.first));
    expectNextLine(monitor, R"({"inputs":["cafe",")" + order.first + "\"]}");
    Recorder second = startReadyRecorder(recorderWithId(order.second));
    expectNoLine(monitor, kQuietPeriod);
    plain.process().stop();
    // The next line, so no line came for the second form in between.
    expectNextLine(monitor, R"({"inputs":[")" + order.first + "\"]}");
    first.process().stop();
    expectNoLine(monitor, kQuietPeriod);
    second.process().stop();
    expectNextLine(monitor, kEmpty);
  }
  expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, FaultTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                         nameServer);

}  // namespace
}  // namespace aim
