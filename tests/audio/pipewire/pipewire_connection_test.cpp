// One native PipeWire connection against private PipeWire servers, with and without the pulse
// server: what its snapshots say of recorders of every kind (pw-record, a pulse client, a JACK
// client, our native recorder paused and resumed), of what must not count (level meters, a sink's
// monitor, loopbacks), of moves between sources, and how it ends when its server dies or hangs.
#include "audio/pipewire/pipewire_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_server.h"
#include "support/timed_check.h"

namespace aim::pipewire {
namespace {

using std::chrono::milliseconds;
using testing::NativeRecorderOptions;
using testing::SoundServer;
using Clock = std::chrono::steady_clock;
using HarnessKind = testing::ServerKind;
using live::ServerSnapshot;

// Bounds for waiting on a server: events arrive in milliseconds, so these only stop a broken
// run from hanging.
constexpr milliseconds kEventTimeout{5000};
constexpr milliseconds kReadyTimeout{5000};
// The connection gives up on a server that answers nothing after 2 s; this leaves it room.
constexpr milliseconds kWatchdogBound{4000};
// It tells of a server that has answered nothing after 0.5 s; this leaves it room.
constexpr milliseconds kFirstSilenceBound{1500};
// Moves between sources in the move test: enough that a flicker would show.
constexpr int kMoves = 20;

// Collects what a connection tells its owner, and lets a test wait for it.
// Threading: the owner calls come from the connection's thread; the readers from the test's.
class TestOwner final : public live::ConnectionOwner {
 public:
  using Condition = std::function<bool(const ServerSnapshot&)>;

  void identify(live::Connection&, live::ServerKind kind) override {
    std::lock_guard lock(mutex);
    if (!snapshots.empty() || isLost) hasOutOfOrderCall = true;
    kinds.push_back(kind);
    changed.notify_all();
  }
  void publish(live::Connection&, std::shared_ptr<const ServerSnapshot> snapshot) override {
    std::lock_guard lock(mutex);
    if (kinds.empty() || isLost) hasOutOfOrderCall = true;
    snapshots.push_back(std::move(snapshot));
    changed.notify_all();
  }
  void fallSilent(live::Connection&) override {
    std::lock_guard lock(mutex);
    if (!snapshots.empty() || isLost || silentAt.has_value()) hasOutOfOrderCall = true;
    silentAt = Clock::now();
    changed.notify_all();
  }
  void lose(live::Connection&, bool reached) override {
    std::lock_guard lock(mutex);
    if (isLost) hasOutOfOrderCall = true;
    isLost = true;
    wasReached = reached;
    lostAt = Clock::now();
    changed.notify_all();
  }

  // Waits until the latest snapshot satisfies the condition; returns how many snapshots had
  // been published when it did, or nothing on timeout.
  std::optional<std::size_t> waitFor(const Condition& condition,
                                     milliseconds timeout = kEventTimeout) {
    std::unique_lock lock(mutex);
    const bool isMet = changed.wait_for(
        lock, timeout, [&] { return !snapshots.empty() && condition(*snapshots.back()); });
    return isMet ? std::optional(snapshots.size()) : std::nullopt;
  }
  // Waits for lose(); returns when it came.
  std::optional<Clock::time_point> waitForLoss(milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return isLost; })) return std::nullopt;
    return lostAt;
  }
  // Returns when fallSilent() came, if it did.
  std::optional<Clock::time_point> readSilentAt() {
    std::lock_guard lock(mutex);
    return silentAt;
  }
  std::vector<std::shared_ptr<const ServerSnapshot>> readSnapshots() {
    std::lock_guard lock(mutex);
    return snapshots;
  }
  std::vector<live::ServerKind> readKinds() {
    std::lock_guard lock(mutex);
    return kinds;
  }
  bool readWasReached() {
    std::lock_guard lock(mutex);
    return wasReached;
  }
  // Whether a call came out of its order: identify first and once, fallSilent only before the
  // first snapshot and once, lose last and once.
  bool hasCalledOutOfOrder() {
    std::lock_guard lock(mutex);
    return hasOutOfOrderCall || kinds.size() > 1;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<live::ServerKind> kinds;
  std::vector<std::shared_ptr<const ServerSnapshot>> snapshots;
  bool isLost = false;
  bool wasReached = false;
  Clock::time_point lostAt;
  std::optional<Clock::time_point> silentAt;
  bool hasOutOfOrderCall = false;
};

// Returns the identifiers of the processes recording in the snapshot, sorted.
std::vector<std::string> readRecordingIds(const ServerSnapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& [id, process] : snapshot.processes) {
    if (process.isRunningInput) ids.push_back(process.bundleId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool hasProcess(const ServerSnapshot& snapshot, const std::string& bundleId) {
  return std::any_of(snapshot.processes.begin(), snapshot.processes.end(),
                     [&](const auto& entry) { return entry.second.bundleId == bundleId; });
}

bool isRecording(const ServerSnapshot& snapshot, const std::string& bundleId) {
  const std::vector<std::string> ids = readRecordingIds(snapshot);
  return std::find(ids.begin(), ids.end(), bundleId) != ids.end();
}

std::size_t countRunningInputs(const ServerSnapshot& snapshot) {
  return std::size_t(std::count_if(
      snapshot.devices.begin(), snapshot.devices.end(),
      [](const auto& entry) { return entry.second.isInput && entry.second.isRunning; }));
}

class PipeWireConnectionTest : public ::testing::TestWithParam<HarnessKind> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    server.useFromThisProcess();
    connection = connectToPipeWire(owner);
    ASSERT_NE(connection, nullptr);
    // The devices are listed once the first burst is complete.
    ASSERT_TRUE(owner.waitFor([](const ServerSnapshot& s) { return s.devices.size() == 2; }));
  }
  void TearDown() override {
    connection.reset();
    EXPECT_FALSE(owner.hasCalledOutOfOrder());
  }

  // Starts a recorder that counts, waits until it does, and ends it: whatever the server did
  // before it, the snapshots since then have seen.
  void fence(const std::string& id) {
    testing::Recorder recorder =
        server.startNativeRecorder({.clientProperties = {{"application.id", id}}});
    ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
    ASSERT_TRUE(owner.waitFor([&](const ServerSnapshot& s) { return isRecording(s, id); }));
    recorder.process().stop();
    ASSERT_TRUE(owner.waitFor([&](const ServerSnapshot& s) { return !hasProcess(s, id); }));
  }

  SoundServer server{GetParam()};
  TestOwner owner;
  std::unique_ptr<live::Connection> connection;
};

TEST_P(PipeWireConnectionTest, IdentifiesPipeWireAndListsTheMicAsInputAndTheSpeakerAsOutput) {
  EXPECT_EQ(owner.readKinds(), std::vector{live::ServerKind::pipeWire});
  const auto snapshot = owner.readSnapshots().back();
  ASSERT_EQ(snapshot->devices.size(), 2u);
  std::vector<bool> inputs;
  for (const auto& [id, device] : snapshot->devices) inputs.push_back(device.isInput);
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<bool>{false, true}));
  EXPECT_EQ(countRunningInputs(*snapshot), 0u);
  // Every client the server lists is a process but two: the connection's own, and the pw-cli
  // that lists them, which the connection may still hold until the server tells it is gone.
  std::string listing;
  ASSERT_EQ(server.runClient({"pw-cli", "ls", "Client"}, &listing), 0);
  std::ptrdiff_t clients = 0;
  for (std::size_t at = listing.find("Interface:Client"); at != std::string::npos;
       at = listing.find("Interface:Client", at + 1)) {
    ++clients;
  }
  EXPECT_TRUE(owner.waitFor([&](const ServerSnapshot& s) {
    return std::ptrdiff_t(s.processes.size()) == clients - 2;
  })) << owner.readSnapshots().back()->processes.size()
      << " processes; listed:\n"
      << listing;
}

TEST_P(PipeWireConnectionTest, ReportsPwRecordByItsIdentityUntilItEnds) {
  testing::ChildProcess recorder =
      server.startClient({"pw-record", "--target", "mic", "-P",
                          "{ application.id = org.example.PwRecord }", "/dev/null"});
  EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return readRecordingIds(s) == std::vector<std::string>{"org.example.PwRecord"} &&
           countRunningInputs(s) == 1;
  }));
  recorder.stop();
  EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return !hasProcess(s, "org.example.PwRecord") && countRunningInputs(s) == 0;
  }));
}

TEST_P(PipeWireConnectionTest, ReportsAJackClientThatConnectsItselfToTheMic) {
  testing::Recorder recorder =
      server.startJackRecorder("mic", {"PIPEWIRE_PROPS={ application.id = org.example.Jack }"});
  ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return readRecordingIds(s) == std::vector<std::string>{"org.example.Jack"} &&
           countRunningInputs(s) == 1;
  }));
  recorder.process().stop();
  EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) { return readRecordingIds(s).empty(); }));
}

TEST_P(PipeWireConnectionTest, CountsANativeStreamOnlyWhileItIsNotPaused) {
  testing::Recorder recorder = server.startNativeRecorder(
      {.clientProperties = {{"application.id", "org.example.Native"}}, .isPaused = true});
  ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  fence("org.example.Fence");
  auto snapshot = owner.readSnapshots().back();
  EXPECT_TRUE(hasProcess(*snapshot, "org.example.Native"));
  EXPECT_TRUE(readRecordingIds(*snapshot).empty()) << "started paused";
  EXPECT_EQ(countRunningInputs(*snapshot), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(recorder.setPaused(false, kReadyTimeout)) << recorder.readLastLine();
    EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
      return readRecordingIds(s) == std::vector<std::string>{"org.example.Native"} &&
             countRunningInputs(s) == 1;
    }));
    ASSERT_TRUE(recorder.setPaused(true, kReadyTimeout)) << recorder.readLastLine();
    EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
      return readRecordingIds(s).empty() && countRunningInputs(s) == 0 &&
             hasProcess(s, "org.example.Native");
    }));
  }
}

TEST_P(PipeWireConnectionTest, LeavesOutLevelMetersAndRecordingsOfASinksMonitor) {
  const struct {
    const char* name;
    NativeRecorderOptions options;
  } kCases[] = {
      {"level meter", {.target = "mic", .isLevelMeter = true}},
      {"sink monitor", {.target = "spk", .isSinkCapture = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NativeRecorderOptions options = c.options;
    options.clientProperties = {{"application.id", "org.example.Ignored"}};
    testing::Recorder recorder = server.startNativeRecorder(options);
    ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
    fence("org.example.Fence");
    const auto snapshot = owner.readSnapshots().back();
    EXPECT_TRUE(hasProcess(*snapshot, "org.example.Ignored"));
    EXPECT_TRUE(readRecordingIds(*snapshot).empty());
    EXPECT_EQ(countRunningInputs(*snapshot), 0u) << "the mic runs only for what counts";
    recorder.process().stop();
  }
}

TEST_P(PipeWireConnectionTest, LeavesOutALoopbackAndDoesNotRunTheMicForIt) {
  testing::ChildProcess loopback =
      server.startClient({"pw-loopback", "--capture-props={ target.object = mic }",
                          "--playback-props={ target.object = spk }"});
  // The loopback's capture stream is linked and running once the mic's node runs; the snapshot
  // must still say nothing records.
  std::string nodes;
  const auto deadline = Clock::now() + kEventTimeout;
  while (Clock::now() < deadline) {
    server.runClient({"pw-cli", "ls", "Link"}, &nodes);
    if (std::count(nodes.begin(), nodes.end(), '\n') > 0 &&
        nodes.find("PipeWire:Interface:Link") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(nodes.find("PipeWire:Interface:Link"), std::string::npos) << "never linked";
  fence("org.example.Fence");
  const auto snapshot = owner.readSnapshots().back();
  EXPECT_TRUE(readRecordingIds(*snapshot).empty());
  EXPECT_EQ(countRunningInputs(*snapshot), 0u);
}

// A move made natively: the target.object metadata set with pw-metadata.
TEST_P(PipeWireConnectionTest, AMovedRecorderNeverStopsCounting) {
  std::string error;
  ASSERT_TRUE(server.addSource("alt", error)) << error;
  ASSERT_TRUE(owner.waitFor([](const ServerSnapshot& s) { return s.devices.size() == 3; }));
  testing::Recorder recorder =
      server.startNativeRecorder({.clientProperties = {{"application.id", "org.example.Moved"}},
                                  .streamProperties = {{"node.name", "aim-moved"}}});
  ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  ASSERT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return isRecording(s, "org.example.Moved") && countRunningInputs(s) == 1;
  }));
  // Which input runs, by object ID, tells where the recorder is.
  const auto readRunningInput = [](const ServerSnapshot& s) {
    std::optional<AudioObjectID> running;
    for (const auto& [id, device] : s.devices) {
      if (device.isInput && device.isRunning) running = id;
    }
    return running;
  };
  const std::optional<std::string> node = server.findNodeId("aim-moved");
  ASSERT_TRUE(node.has_value());
  const std::size_t firstSnapshot = owner.readSnapshots().size() - 1;
  std::optional<AudioObjectID> previous = readRunningInput(*owner.readSnapshots().back());
  for (int move = 0; move < kMoves; ++move) {
    SCOPED_TRACE(move);
    const std::string target = move % 2 == 0 ? "alt" : "mic";
    ASSERT_EQ(server.runClient({"pw-metadata", "-n", "default", *node, "target.object", target}),
              0);
    EXPECT_TRUE(owner.waitFor([&](const ServerSnapshot& s) {
      const std::optional<AudioObjectID> running = readRunningInput(s);
      return running.has_value() && running != previous && countRunningInputs(s) == 1;
    }));
    previous = readRunningInput(*owner.readSnapshots().back());
  }
  const auto snapshots = owner.readSnapshots();
  for (std::size_t i = firstSnapshot; i < snapshots.size(); ++i) {
    EXPECT_TRUE(isRecording(*snapshots[i], "org.example.Moved")) << "snapshot " << i;
  }
  std::printf("%d moves: %zu snapshots, all recording\n", kMoves, snapshots.size() - firstSnapshot);
}

// A stopped server still takes a round trip's request (the kernel queues it) and answers nothing:
// the connection gives it up, though nothing else was asked of it.
TEST_P(PipeWireConnectionTest, GivesUpAStoppedServerThatAnswersNoRoundTrip) {
  server.protocolServer().signal(SIGSTOP);
  const auto askedAt = Clock::now();
  const testing::CpuWaitMeter meter({getpid()});
  connection->requestRoundTrip();
  const std::optional<Clock::time_point> lostAt = owner.waitForLoss(kWatchdogBound + kEventTimeout);
  server.protocolServer().signal(SIGCONT);
  ASSERT_TRUE(lostAt.has_value());
  testing::expectWithinBound(*lostAt - askedAt, kWatchdogBound, meter, "the loss");
  EXPECT_TRUE(owner.readWasReached());
  std::printf("lose() %.0f ms after the round trip was asked\n",
              std::chrono::duration<double, std::milli>(*lostAt - askedAt).count());
}

TEST_P(PipeWireConnectionTest, ReportsLossPromptlyWhenTheServerIsKilled) {
  server.crash();
  const auto killedAt = Clock::now();
  const std::optional<Clock::time_point> lostAt = owner.waitForLoss(kEventTimeout);
  ASSERT_TRUE(lostAt.has_value());
  EXPECT_TRUE(owner.readWasReached());
  std::printf("lose() %.2f ms after the kill\n",
              std::chrono::duration<double, std::milli>(*lostAt - killedAt).count());
}

// Returns the names of this process's threads, by thread id.
std::map<std::string, std::string> readThreadNames() {
  std::map<std::string, std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, names[task.path().filename()]);
  }
  return names;
}

// Attempts come and go with servers; the loop they run on, and the context, stay.
TEST_P(PipeWireConnectionTest, MakesNoThreadForALaterAttemptAndNamesTheContextsOwn) {
  const auto threads = readThreadNames();
  const auto countNamed = [&](const std::string& name) {
    return std::count_if(threads.begin(), threads.end(),
                         [&](const auto& entry) { return entry.second == name; });
  };
  EXPECT_EQ(countNamed("aim-pipewire"), 1);
  // The context's data loop, where the library starts one with the context (0.3; from 1.0 only
  // for a node, which a registry client never makes), has a name of its own; so may the
  // sanitizer's thread, made with the first.
  const std::string ownName = threads.at(std::to_string(getpid()));
  for (const auto& [id, name] : threads) {
    EXPECT_TRUE(name == ownName || name == "aim-pipewire" || name == "aim-pw-data") << name;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    TestOwner another;
    auto later = connectToPipeWire(another);
    ASSERT_NE(later, nullptr);
    ASSERT_TRUE(another.waitFor([](const ServerSnapshot& s) { return s.devices.size() == 2; }));
    EXPECT_EQ(readThreadNames(), threads);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeWireConnectionTest,
                         ::testing::Values(HarnessKind::pipeWire, HarnessKind::pipeWireNative),
                         [](const auto& info) { return testing::nameOf(info.param); });

// The pulse server's own clients and moves, on PipeWire with its pulse server.
class PipeWireWithPulseTest : public PipeWireConnectionTest {};

TEST_P(PipeWireWithPulseTest, ReportsAPulseClient) {
  testing::Recorder recorder = server.startRecorder(testing::recorderWithId("org.example.Pulse"));
  ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return readRecordingIds(s) == std::vector<std::string>{"org.example.Pulse"};
  }));
  ASSERT_TRUE(recorder.setCorked(true, kReadyTimeout));
  EXPECT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return readRecordingIds(s).empty() && hasProcess(s, "org.example.Pulse");
  }));
}

TEST_P(PipeWireWithPulseTest, LeavesOutAPulseLoopbackModule) {
  ASSERT_EQ(server.runClient({"pactl", "load-module", "module-loopback", "source=mic", "sink=spk"}),
            0);
  fence("org.example.Fence");
  const auto snapshot = owner.readSnapshots().back();
  EXPECT_TRUE(readRecordingIds(*snapshot).empty());
  EXPECT_EQ(countRunningInputs(*snapshot), 0u);
}

TEST_P(PipeWireWithPulseTest, APulseStreamMovedBetweenSourcesNeverStopsCounting) {
  std::string error;
  ASSERT_TRUE(server.addSource("alt", error)) << error;
  ASSERT_TRUE(owner.waitFor([](const ServerSnapshot& s) { return s.devices.size() == 3; }));
  testing::Recorder recorder = server.startRecorder(testing::recorderWithId("org.example.Moved"));
  ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  ASSERT_TRUE(owner.waitFor([](const ServerSnapshot& s) {
    return isRecording(s, "org.example.Moved") && countRunningInputs(s) == 1;
  }));
  std::string outputs;
  ASSERT_EQ(server.runClient({"pactl", "list", "short", "source-outputs"}, &outputs), 0);
  const std::string index = outputs.substr(0, outputs.find('\t'));
  const std::size_t firstSnapshot = owner.readSnapshots().size() - 1;
  for (int move = 0; move < kMoves; ++move) {
    SCOPED_TRACE(move);
    ASSERT_EQ(
        server.runClient({"pactl", "move-source-output", index, move % 2 == 0 ? "alt" : "mic"}), 0);
    // pactl returns once the move is done; a fence on the other device orders the snapshots.
  }
  fence("org.example.Fence");
  const auto snapshots = owner.readSnapshots();
  for (std::size_t i = firstSnapshot; i < snapshots.size(); ++i) {
    EXPECT_TRUE(isRecording(*snapshots[i], "org.example.Moved")) << "snapshot " << i;
  }
  std::printf("%d moves: %zu snapshots, all recording\n", kMoves, snapshots.size() - firstSnapshot);
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeWireWithPulseTest, ::testing::Values(HarnessKind::pipeWire),
                         [](const auto& info) { return testing::nameOf(info.param); });

TEST(PipeWireConnectionWithoutServer, FailsAtOnce) {
  SoundServer server(HarnessKind::pipeWireNative);  // never started: its socket does not exist
  server.useFromThisProcess();
  TestOwner owner;
  EXPECT_EQ(connectToPipeWire(owner), nullptr);
}

TEST(PipeWireConnectionWithHungServer, GivesUpWithinTheWatchdog) {
  SoundServer server(HarnessKind::pipeWireNative);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  server.useFromThisProcess();
  server.protocolServer().signal(SIGSTOP);
  TestOwner owner;
  const auto start = Clock::now();
  const testing::CpuWaitMeter meter({getpid()});
  std::unique_ptr<live::Connection> connection = connectToPipeWire(owner);
  ASSERT_NE(connection, nullptr) << "a stopped server's socket still takes the connection";
  const std::optional<Clock::time_point> lostAt = owner.waitForLoss(kWatchdogBound + kEventTimeout);
  server.protocolServer().signal(SIGCONT);
  ASSERT_TRUE(lostAt.has_value());
  testing::expectWithinBound(*lostAt - start, kWatchdogBound, meter, "the loss");
  EXPECT_TRUE(owner.readWasReached());
  EXPECT_TRUE(owner.readKinds().empty());
  EXPECT_TRUE(owner.readSnapshots().empty());
  // Its silence was told first, so that the first line need not wait for the loss.
  const std::optional<Clock::time_point> silentAt = owner.readSilentAt();
  ASSERT_TRUE(silentAt.has_value());
  EXPECT_LT(*silentAt, *lostAt);
  testing::expectWithinBound(*silentAt - start, kFirstSilenceBound, meter, "the silence");
  EXPECT_FALSE(owner.hasCalledOutOfOrder());
  std::printf("fallSilent() %.0f ms, lose() %.0f ms after the attempt\n",
              std::chrono::duration<double, std::milli>(*silentAt - start).count(),
              std::chrono::duration<double, std::milli>(*lostAt - start).count());
}

// The connection in a program of its own, asked by PIPEWIRE_DEBUG to log everything: nothing
// reaches standard error through a recording and the server's death, and the context holds only
// what a registry client needs (no D-Bus support library).
TEST(PipeWireConnectionInAProgram, WritesNothingToStandardErrorAndLoadsNoDbus) {
  SoundServer server(HarnessKind::pipeWireNative);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  const std::string errorPath = server.runtimeDirectory() + "/probe.err";
  testing::ChildProcess probe = server.startProgram(
      {AIM_PIPEWIRE_PROBE}, {.extraEnvironment = {"PIPEWIRE_DEBUG=5"}, .errorPath = errorPath});
  std::string line;
  ASSERT_TRUE(probe.readLine(line, kEventTimeout));
  EXPECT_TRUE(line.starts_with("inputs 0 ")) << line;

  std::ifstream maps("/proc/" + std::to_string(probe.pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libpipewire-module-protocol-native"), std::string::npos);
  EXPECT_EQ(mapped.find("libspa-dbus"), std::string::npos);

  {
    testing::Recorder recorder =
        server.startNativeRecorder({.clientProperties = {{"application.id", "org.example.Quiet"}}});
    ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
    ASSERT_TRUE(probe.readLine(line, kEventTimeout));
    EXPECT_TRUE(line.starts_with("inputs 1 ") && line.ends_with(" org.example.Quiet")) << line;
  }
  ASSERT_TRUE(probe.readLine(line, kEventTimeout));
  EXPECT_TRUE(line.starts_with("inputs 0 ")) << line;
  server.crash();
  ASSERT_TRUE(probe.readLine(line, kEventTimeout));
  EXPECT_EQ(line, "lost");
  probe.closeInput();
  EXPECT_EQ(probe.waitForExit(kEventTimeout), 0);
  std::ifstream errors(errorPath);
  std::stringstream written;
  written << errors.rdbuf();
  EXPECT_EQ(written.str(), "");
}

}  // namespace
}  // namespace aim::pipewire
