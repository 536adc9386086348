// The live audio service against private PulseAudio and PipeWire servers: what it lists, what
// counts as recording, when listeners run, and how it rides out a missing or restarting server.
#include "audio/live/live_service.h"
#include "audio/pulse/pulse_connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/queries.h"
#include "frame/serial_queue.h"
#include "support/listener_log.h"
#include "support/parked_teardown.h"
#include "support/sound_server.h"
#include "support/timed_check.h"

namespace aim {
namespace {

using std::chrono::milliseconds;
using testing::RecorderOptions;
using testing::ServerKind;
using testing::SoundServer;
using Clock = std::chrono::steady_clock;

// Bounds for waiting on a server: events arrive in milliseconds, so these only stop a broken
// run from hanging.
constexpr milliseconds kEventTimeout{5000};
constexpr milliseconds kReadyTimeout{5000};
// The reconnect backoff is capped at a few seconds; a server that appears is found within it.
constexpr milliseconds kReconnectTimeout{8000};
// The longest step of the reconnect backoff when nothing watches the socket: a server that
// starts is found up to this late by polling alone.
constexpr milliseconds kPollingBackoffCap{3000};
// By then that backoff takes steps of its cap (after 0.1, 0.2, 0.4, 0.8 and 1.6 s).
constexpr milliseconds kUntilThePollingBackoffIsCapped{3500};
// A server found through its socket appearing is seen within milliseconds; this is well below
// the polling cap, so that polling alone fails it, and far above a connection and its listing.
constexpr milliseconds kWakeBound{1000};
// The service's own thread, which makes every attempt to connect, as the service names it.
constexpr char kServiceThreadName[] = "aim-audio";
// A stopped server is given up once a read of a running device has asked it for a round trip (at
// most a second after the last one) and the connection's watchdog has waited 2 s for the answer.
constexpr milliseconds kStoppedServerBound{4500};

// Returns the identifiers of the processes recording now, sorted, one entry per process.
std::vector<std::string> readRecordingIdsPerProcess(AudioService& service) {
  std::vector<std::string> inputs;
  for (const AudioObjectID process :
       readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList)) {
    if (readValue<std::uint32_t>(service, process, kAudioProcessPropertyIsRunningInput, 0) != 1u)
      continue;
    inputs.push_back(readBundleId(service, process).value_or("<none>"));
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Returns the identifiers of every process, recording or not, sorted.
std::vector<std::string> readProcessIdentifiers(AudioService& service) {
  std::vector<std::string> identifiers;
  for (const AudioObjectID process :
       readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList)) {
    identifiers.push_back(readBundleId(service, process).value_or("<none>"));
  }
  std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

// Returns the devices that can record.
std::vector<AudioObjectID> readInputDevices(AudioService& service) {
  std::vector<AudioObjectID> inputs;
  for (const AudioObjectID device :
       readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices)) {
    if (hasInputStreams(service, device)) inputs.push_back(device);
  }
  return inputs;
}

// Polls the service (an in-memory read) until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, milliseconds timeout = kEventTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Returns the context switches so far of the service's own thread, or -1 without one.
long readServiceThreadSwitches() {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != kServiceThreadName) continue;
    long switches = 0;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const std::size_t colon = line.find(':');
      if (line.find("ctxt_switches") < colon) switches += std::stol(line.substr(colon + 1));
    }
    return switches;
  }
  return -1;
}

// Waits until the service's thread has just run again, as it does for a reconnect attempt, or
// the time is up; returns whether it ran.
bool waitForAnAttempt(milliseconds timeout) {
  const long before = readServiceThreadSwitches();
  return before >= 0 && waitUntil([&] { return readServiceThreadSwitches() != before; }, timeout);
}

// One listener call, with what a probe read from the service at that moment.
struct ListenerCall {
  std::string tag;
  std::uint32_t count = 0;
  AudioObjectPropertyAddress address;
  std::thread::id thread;
  Clock::time_point time;
  std::vector<std::string> seen;
};

// Makes listeners that log their calls.
// Threading: listeners call in from the queue; the test reads from its own thread.
class CallLog : public testing::ListenerLog<ListenerCall> {
 public:
  using Call = ListenerCall;
  using ListenerLog::waitFor;

  std::optional<Call> waitFor(const Matcher& matches) { return waitFor(matches, kEventTimeout); }

  // Makes a listener that records a call tagged tag, with what probe reads at that moment.
  AudioObjectPropertyListenerBlock makeListener(
      std::string tag, std::function<std::vector<std::string>()> probe = nullptr) {
    return aim::makeListener(
        [this, tag, probe](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
          add({.tag = tag,
               .count = count,
               .address = addresses[0],
               .thread = std::this_thread::get_id(),
               .time = Clock::now(),
               .seen = probe ? probe() : std::vector<std::string>()});
        });
  }
};

std::thread::id readThreadOf(SerialQueue& queue) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::thread::id> thread;
  queue.submit([&] {
    std::lock_guard lock(mutex);
    thread = std::this_thread::get_id();
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait_for(lock, kEventTimeout, [&] { return thread.has_value(); });
  return thread.value_or(std::thread::id());
}

class PulseServiceTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    server.useFromThisProcess();
    service = std::make_unique<live::LiveAudioService>(
        live::Backends{.pulse = pulse::makePulseBackend()});
  }

  void TearDown() override { testing::destroyWhileParked(queue, service, kEventTimeout); }

  void startRecorder(const RecorderOptions& options) {
    recorders.push_back(server.startRecorder(options));
    ASSERT_GT(recorders.back().waitUntilReady(kReadyTimeout), 0)
        << "recorder did not start: " << recorders.back().readLastLine();
  }

  AudioObjectID readMic() {
    const std::vector<AudioObjectID> inputs = readInputDevices(*service);
    return inputs.size() == 1 ? inputs[0] : kAudioObjectUnknown;
  }

  // Declared before the queue and the service, which deliver to it.
  CallLog log;
  SerialQueue queue{"test-listeners"};
  SoundServer server{GetParam()};
  std::unique_ptr<live::LiveAudioService> service;
  std::vector<testing::Recorder> recorders;
};

TEST_P(PulseServiceTest, ListsTheSourceAsInputAndTheSinkAsOutputButNotTheMonitor) {
  const std::vector<AudioObjectID> devices =
      readObjectList(*service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(devices.size(), 2u) << "mic and spk; spk.monitor is not a device";
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                          [&](AudioObjectID id) { return hasInputStreams(*service, id); }),
            1);
  for (const AudioObjectID device : devices) {
    SCOPED_TRACE(device);
    EXPECT_GT(device, kAudioObjectSystemObject);
    std::uint32_t inputSize = 0;
    std::uint32_t outputSize = 0;
    ASSERT_EQ(
        service->getPropertyDataSize(
            device, propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput), 0,
            nullptr, inputSize),
        0);
    ASSERT_EQ(
        service->getPropertyDataSize(
            device, propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput),
            0, nullptr, outputSize),
        0);
    EXPECT_TRUE((inputSize > 0) != (outputSize > 0)) << "one direction per device";
    EXPECT_EQ(
        readValue<std::uint32_t>(*service, device, kAudioDevicePropertyDeviceIsRunningSomewhere, 0),
        0u);
  }
  // Every client the server lists is a process but two: the service's own, and the pactl that
  // lists them, which the service may still hold until the server tells it is gone.
  std::string clients;
  ASSERT_EQ(server.runClient({"pactl", "list", "short", "clients"}, &clients), 0);
  const auto listed = std::count(clients.begin(), clients.end(), '\n');
  EXPECT_TRUE(waitUntil([&] {
    return std::ptrdiff_t(readProcessIdentifiers(*service).size()) == listed - 2;
  })) << readProcessIdentifiers(*service).size()
      << " processes; listed:\n"
      << clients;
}

TEST_P(PulseServiceTest, ReportsRecordersByTheirIdentity) {
  RecorderOptions streamOnly;
  streamOnly.streamProperties.push_back({"application.id", "org.example.Stream"});
  const struct {
    const char* name;
    RecorderOptions options;
  } kRecorders[] = {
      {"client application.id", testing::recorderWithId("org.example.App")},
      {"application.id on the stream only", streamOnly},
      {"no application.id: the binary", RecorderOptions{}},
  };
  for (const auto& recorder : kRecorders) {
    SCOPED_TRACE(recorder.name);
    startRecorder(recorder.options);
  }
  testing::ChildProcess parecord = server.startClient(
      {"parecord", "-d", "mic", "/dev/null"}, {"PULSE_PROP=application.id='org.example.Parecord'"});
  ASSERT_TRUE(parecord.isStarted());

  const std::vector<std::string> expected = {"aim_test_recorder", "org.example.App",
                                             "org.example.Parecord", "org.example.Stream"};
  EXPECT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == expected; }))
      << ::testing::PrintToString(readRecordingIdsPerProcess(*service));
}

TEST_P(PulseServiceTest, CountsTwoClientsWithOneIdentityAsTwoProcesses) {
  startRecorder(testing::recorderWithId("org.example.Same"));
  startRecorder(testing::recorderWithId("org.example.Same"));
  const std::vector<std::string> expected = {"org.example.Same", "org.example.Same"};
  EXPECT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == expected; }))
      << ::testing::PrintToString(readRecordingIdsPerProcess(*service));
}

TEST_P(PulseServiceTest, LeavesOutLevelMetersMonitorRecordingsAndCorkedStreams) {
  RecorderOptions meter = testing::recorderWithId("org.example.Meter");
  meter.isPeakDetect = true;
  RecorderOptions monitor = testing::recorderWithId("org.example.Monitor");
  monitor.device = "spk.monitor";
  RecorderOptions corked = testing::recorderWithId("org.example.Corked");
  corked.isCorked = true;
  startRecorder(meter);
  startRecorder(monitor);
  startRecorder(corked);
  startRecorder(testing::recorderWithId("org.example.Real"));

  static const char* const kAll[] = {"org.example.Corked", "org.example.Meter",
                                     "org.example.Monitor", "org.example.Real"};
  // Every one of them is seen as a process, so leaving them out is a decision, not a delay.
  EXPECT_TRUE(waitUntil([&] {
    const std::vector<std::string> all = readProcessIdentifiers(*service);
    return std::all_of(std::begin(kAll), std::end(kAll),
                       [&](const char* id) { return std::count(all.begin(), all.end(), id) == 1; });
  })) << ::testing::PrintToString(readProcessIdentifiers(*service));
  const std::vector<std::string> onlyReal = {"org.example.Real"};
  EXPECT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == onlyReal; }))
      << ::testing::PrintToString(readRecordingIdsPerProcess(*service));

  // The corked stream counts once it records, and stops counting when paused again.
  ASSERT_TRUE(recorders[2].setCorked(false, kEventTimeout));
  const std::vector<std::string> both = {"org.example.Corked", "org.example.Real"};
  EXPECT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == both; }))
      << ::testing::PrintToString(readRecordingIdsPerProcess(*service));
  ASSERT_TRUE(recorders[2].setCorked(true, kEventTimeout));
  EXPECT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == onlyReal; }))
      << ::testing::PrintToString(readRecordingIdsPerProcess(*service));
}

TEST_P(PulseServiceTest, RunningStateFollowsARecorderAndIsReadableWhenAnnounced) {
  const AudioObjectID mic = readMic();
  ASSERT_NE(mic, kAudioObjectUnknown);
  const auto readRunning = [&] {
    const auto running =
        readValue<std::uint32_t>(*service, mic, kAudioDevicePropertyDeviceIsRunningSomewhere, 0);
    return std::vector<std::string>{running ? std::to_string(*running) : "unreadable"};
  };
  const auto gone = log.makeListener("gone", readRunning);
  const auto processes =
      log.makeListener("prs#", [&] { return readRecordingIdsPerProcess(*service); });
  ASSERT_EQ(service->addPropertyListenerBlock(
                mic, propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere), queue, gone),
            0);
  ASSERT_EQ(service->addPropertyListenerBlock(
                kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyProcessObjectList),
                queue, processes),
            0);
  const std::thread::id queueThread = readThreadOf(queue);

  startRecorder(testing::recorderWithId("org.example.App"));
  const auto running = log.waitFor([](const CallLog::Call& call) {
    return call.tag == "gone" && call.seen == std::vector<std::string>{"1"};
  });
  ASSERT_TRUE(running.has_value()) << "no 'gone' call that could read 1";
  EXPECT_EQ(running->thread, queueThread);
  EXPECT_EQ(running->count, 1u);
  EXPECT_EQ(running->address, propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere));
  const auto recording = log.waitFor([](const CallLog::Call& call) {
    return call.tag == "prs#" && call.seen == std::vector<std::string>{"org.example.App"};
  });
  ASSERT_TRUE(recording.has_value()) << "no 'prs#' call that could read the recorder";
  EXPECT_EQ(recording->thread, queueThread);

  recorders.back().process().stop();
  EXPECT_TRUE(log.waitFor([](const CallLog::Call& call) {
    return call.tag == "gone" && call.seen == std::vector<std::string>{"0"};
  }));
  EXPECT_TRUE(log.waitFor(
      [](const CallLog::Call& call) { return call.tag == "prs#" && call.seen.empty(); }));
}

TEST_P(PulseServiceTest, AnnouncesARecorderJoiningASourceThatAlreadyRuns) {
  startRecorder(testing::recorderWithId("org.example.First"));
  const AudioObjectID mic = readMic();
  ASSERT_TRUE(waitUntil([&] {
    return readValue<std::uint32_t>(*service, mic, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                    0) == 1u;
  }));
  const auto processes =
      log.makeListener("prs#", [&] { return readRecordingIdsPerProcess(*service); });
  ASSERT_EQ(service->addPropertyListenerBlock(
                kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyProcessObjectList),
                queue, processes),
            0);

  startRecorder(testing::recorderWithId("org.example.Second"));
  const std::vector<std::string> both = {"org.example.First", "org.example.Second"};
  EXPECT_TRUE(log.waitFor([&](const CallLog::Call& call) { return call.seen == both; }));
}

TEST_P(PulseServiceTest, RemovedListenerIsNotCalled) {
  const auto removed = log.makeListener("removed");
  const auto kept = log.makeListener("kept", [&] { return readRecordingIdsPerProcess(*service); });
  const AudioObjectPropertyAddress processList =
      propertyAddress(kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(
      service->addPropertyListenerBlock(kAudioObjectSystemObject, processList, queue, removed), 0);
  ASSERT_EQ(service->addPropertyListenerBlock(kAudioObjectSystemObject, processList, queue, kept),
            0);
  EXPECT_EQ(
      service->removePropertyListenerBlock(kAudioObjectSystemObject, processList, queue, removed),
      0);
  EXPECT_NE(
      service->removePropertyListenerBlock(kAudioObjectSystemObject, processList, queue, removed),
      0)
      << "a registration that is gone cannot be removed twice";

  startRecorder(testing::recorderWithId("org.example.App"));
  // Deliveries to one queue keep their order: once the kept listener has heard of the recorder,
  // the removed one would have been called too.
  ASSERT_TRUE(log.waitFor([](const CallLog::Call& call) {
    return call.seen == std::vector<std::string>{"org.example.App"};
  }));
  EXPECT_EQ(log.countCalls("removed"), 0u);
}

TEST_P(PulseServiceTest, EmptiesWhenTheServerDiesAndRefillsWhenItReturns) {
  startRecorder(testing::recorderWithId("org.example.App"));
  const AudioObjectID mic = readMic();
  ASSERT_NE(mic, kAudioObjectUnknown);
  const std::vector<std::string> recording = {"org.example.App"};
  ASSERT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == recording; }));
  ASSERT_TRUE(waitUntil([&] {
    return readValue<std::uint32_t>(*service, mic, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                    0) == 1u;
  }));
  const std::vector<AudioObjectID> before =
      readObjectList(*service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  const struct {
    const char* tag;
    AudioObjectID object;
    std::uint32_t selector;
  } kListeners[] = {
      {"dev#", kAudioObjectSystemObject, kAudioHardwarePropertyDevices},
      {"prs#", kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList},
      {"gone", mic, kAudioDevicePropertyDeviceIsRunningSomewhere},
  };
  std::vector<AudioObjectPropertyListenerBlock> listeners;
  for (const auto& listener : kListeners) {
    listeners.push_back(log.makeListener(listener.tag));
    ASSERT_EQ(service->addPropertyListenerBlock(listener.object, propertyAddress(listener.selector),
                                                queue, listeners.back()),
              0);
  }

  server.crash();
  EXPECT_TRUE(waitUntil([&] {
    return readObjectList(*service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices)
               .empty() &&
           readObjectList(*service, kAudioObjectSystemObject,
                          kAudioHardwarePropertyProcessObjectList)
               .empty();
  }));
  for (const auto& listener : kListeners) {
    SCOPED_TRACE(listener.tag);
    EXPECT_TRUE(log.waitFor(CallLog::isTagged(listener.tag)));
  }
  EXPECT_NE(
      readValue<std::uint32_t>(*service, mic, kAudioDevicePropertyDeviceIsRunningSomewhere, 0), 1u);

  std::string error;
  ASSERT_TRUE(server.restart(error)) << error;
  std::vector<AudioObjectID> after;
  EXPECT_TRUE(waitUntil(
      [&] {
        after = readObjectList(*service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        return after.size() == 2;
      },
      kReconnectTimeout));
  for (const AudioObjectID id : after) {
    EXPECT_EQ(std::count(before.begin(), before.end(), id), 0) << "IDs are never reused";
  }
  // The listener runs on the queue a moment after the list it announces can be read.
  EXPECT_TRUE(waitUntil([&] { return log.countCalls("dev#") >= 2; })) << "emptied, then refilled";

  // The old recorder lost its server with it; a new one is seen on the new server.
  startRecorder(testing::recorderWithId("org.example.App"));
  EXPECT_TRUE(waitUntil([&] { return readRecordingIdsPerProcess(*service) == recording; }));
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseServiceTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                         [](const auto& info) { return testing::nameOf(info.param); });

TEST(PulseServiceWithoutServer, AnswersAsAnEmptySystemAtOnce) {
  SoundServer server(ServerKind::pulseAudio);  // never started: only its empty directory
  server.useFromThisProcess();
  live::LiveAudioService service{{.pulse = pulse::makePulseBackend()}};
  const auto start = Clock::now();
  const testing::CpuWaitMeter meter({getpid()});
  std::uint32_t size = 1;
  EXPECT_EQ(
      service.getPropertyDataSize(kAudioObjectSystemObject,
                                  propertyAddress(kAudioHardwarePropertyDevices), 0, nullptr, size),
      0);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(size, 0u);
  // A refused connection is not waited for.
  testing::expectWithinBound(elapsed, milliseconds(250), meter, "the answer");
  EXPECT_TRUE(
      readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList)
          .empty());
}

TEST(PulseServiceWithoutServer, FindsAServerThatStartsLaterAndAnnouncesIt) {
  CallLog log;
  SerialQueue queue("test-listeners");
  SoundServer server(ServerKind::pulseAudio);
  server.useFromThisProcess();
  live::LiveAudioService service{{.pulse = pulse::makePulseBackend()}};
  const auto devices = log.makeListener("dev#");
  ASSERT_EQ(
      service.addPropertyListenerBlock(
          kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices), queue, devices),
      0);
  ASSERT_TRUE(
      readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty());

  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  EXPECT_TRUE(log.waitFor(CallLog::isTagged("dev#"), kReconnectTimeout));
  EXPECT_EQ(readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(),
            2u);
}

class PulseServiceLateServerTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(PulseServiceLateServerTest, ConnectsAsSoonAsTheSocketAppearsLongAfterTheLastAttempt) {
  SoundServer server(GetParam());
  server.useFromThisProcess();  // names the socket, so that no other server could answer
  live::LiveAudioService service{{.pulse = pulse::makePulseBackend()}};
  ASSERT_TRUE(
      readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty());
  // The thread names itself once it runs.
  ASSERT_TRUE(waitUntil([] { return readServiceThreadSwitches() >= 0; }))
      << "no thread named " << kServiceThreadName;

  // Starting the server just after an attempt, once the attempts are a whole cap apart, leaves
  // polling alone a whole step (minus the server's start-up) to find it.
  std::this_thread::sleep_for(kUntilThePollingBackoffIsCapped);
  waitForAnAttempt(kPollingBackoffCap + milliseconds(500));
  const auto serverStart = Clock::now();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  const auto devicesExist = Clock::now();
  std::vector<pid_t> watched = server.readProcessIds();
  watched.push_back(getpid());
  const testing::CpuWaitMeter meter(watched);
  EXPECT_TRUE(waitUntil(
      [&] {
        return readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices)
                   .size() == 2;
      },
      kReconnectTimeout));
  testing::expectWithinBound(
      Clock::now() - devicesExist, kWakeBound, meter,
      "finding a server that took " +
          std::to_string(testing::countMilliseconds(devicesExist - serverStart)) + " ms to start");
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseServiceLateServerTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                         [](const auto& info) { return testing::nameOf(info.param); });

TEST(PulseServiceWithHungServer, DoesNotWaitForItAndConnectsOnceItResumes) {
  SoundServer server(ServerKind::pulseAudio);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  server.useFromThisProcess();
  server.protocolServer().signal(SIGSTOP);
  live::LiveAudioService service{{.pulse = pulse::makePulseBackend()}};
  const auto start = Clock::now();
  const testing::CpuWaitMeter meter({getpid()});
  EXPECT_TRUE(
      readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty());
  // The first read waits half a second.
  testing::expectWithinBound(Clock::now() - start, milliseconds(800), meter, "the first read");

  server.protocolServer().signal(SIGCONT);
  EXPECT_TRUE(waitUntil(
      [&] {
        return readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices)
                   .size() == 2;
      },
      kReconnectTimeout));
}

// A stopped server announces nothing, not even that its recorder ended: reading its running
// device, as the monitor's poll does, has the service ask it for a round trip, and the
// connection gives it up when none comes; it connects again once the server resumes.
TEST(PulseServiceWithHungServer, GivesUpAServerStoppedWhileItsDeviceReadsAsRunning) {
  SoundServer server(ServerKind::pulseAudio);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  server.useFromThisProcess();
  testing::Recorder recorder = server.startRecorder(testing::recorderWithId("org.example.App"));
  ASSERT_GT(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
  live::LiveAudioService service{{.pulse = pulse::makePulseBackend()}};
  AudioObjectID mic = kAudioObjectUnknown;
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<AudioObjectID> inputs = readInputDevices(service);
    mic = inputs.size() == 1 ? inputs[0] : kAudioObjectUnknown;
    return mic != kAudioObjectUnknown && isRunningSomewhere(service, mic);
  }));

  server.protocolServer().signal(SIGSTOP);
  const auto stoppedAt = Clock::now();
  const testing::CpuWaitMeter meter({getpid()});
  const bool isGivenUp = waitUntil(
      [&] { return !isRunningSomewhere(service, mic) && readInputDevices(service).empty(); },
      kStoppedServerBound + kEventTimeout);
  const auto givenUpAt = Clock::now();
  server.protocolServer().signal(SIGCONT);
  ASSERT_TRUE(isGivenUp);
  testing::expectWithinBound(givenUpAt - stoppedAt, kStoppedServerBound, meter, "giving up");
  std::printf("given up %.0f ms after the stop\n",
              std::chrono::duration<double, std::milli>(givenUpAt - stoppedAt).count());
  EXPECT_TRUE(waitUntil([&] { return readInputDevices(service).size() == 1; }, kReconnectTimeout));
}

TEST(PulseServiceDiscovery, FindsThePrivateServerThroughTheRuntimeDirectory) {
  SoundServer server(ServerKind::pulseAudio);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  server.useFromThisProcess();
  unsetenv("PULSE_SERVER");  // the usual way: $XDG_RUNTIME_DIR/pulse/native
  live::LiveAudioService service{{.pulse = pulse::makePulseBackend()}};
  EXPECT_EQ(readObjectList(service, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(),
            2u)
      << "the first read waits for the first complete picture";
}

}  // namespace
}  // namespace aim
