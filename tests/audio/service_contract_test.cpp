// Contract tests for the audio object service: one set of checks run over the simulated backend
// and over the live one on private PulseAudio and PipeWire servers, so that what the monitor's
// unit tests trust of the simulated service also holds where it really runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/live/live_service.h"
#include "audio/pipewire/pipewire_connection.h"
#include "audio/pulse/pulse_connection.h"
#include "audio/queries.h"
#include "audio/simulated_service.h"
#include "frame/manual_queue.h"
#include "frame/serial_queue.h"
#include "support/listener_log.h"
#include "support/parked_teardown.h"
#include "support/sound_server.h"

namespace aim {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bounds for waiting on a live server: its events arrive in milliseconds, so these only keep a
// broken run from hanging.
constexpr milliseconds kEventTimeout{5000};
constexpr milliseconds kReadyTimeout{5000};
// A live wait re-reads the service's in-memory snapshot this often.
constexpr milliseconds kPollInterval{2};
// An object ID neither backend hands out in a test run: both count up from the system object.
constexpr AudioObjectID kNeverHandedOut = 0x7fff0000;
// Fills buffers before a read, so that bytes a backend was not meant to touch can be told apart.
constexpr std::uint8_t kUntouchedByte = 0xa5;
constexpr std::uint32_t kUntouchedWord = 0xa5a5a5a5;

constexpr auto kDevices = propertyAddress(kAudioHardwarePropertyDevices);
constexpr auto kProcesses = propertyAddress(kAudioHardwarePropertyProcessObjectList);
constexpr auto kRunning = propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);
constexpr auto kRunningInput = propertyAddress(kAudioProcessPropertyIsRunningInput);
constexpr auto kBundleId = propertyAddress(kAudioProcessPropertyBundleID);
constexpr auto kInputStreams =
    propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
constexpr auto kOutputStreams =
    propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);

// One listener call, with what the listener saw at that moment.
struct ListenerCall {
  std::string tag;
  std::uint32_t count = 0;
  AudioObjectPropertyAddress address;
  bool wasOnQueue = false;
  std::optional<std::uint32_t> value;
};

// Makes listeners that log their calls.
// Threading: listeners call in from their queue; the test reads from its own thread.
class CallLog : public testing::ListenerLog<ListenerCall> {
 public:
  // Makes a listener that logs a call tagged tag, with whether isOnQueue held and what probe read.
  AudioObjectPropertyListenerBlock makeListener(
      std::string tag, std::function<bool()> isOnQueue,
      std::function<std::optional<std::uint32_t>()> probe = nullptr) {
    return aim::makeListener([this, tag, isOnQueue, probe](
                                 std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
      add({.tag = tag,
           .count = count,
           .address = count > 0 ? addresses[0] : AudioObjectPropertyAddress{},
           .wasOnQueue = isOnQueue(),
           .value = probe ? probe() : std::nullopt});
    });
  }

  // Returns a matcher for the calls of the listener tagged tag whose probe read value.
  static Matcher isTaggedReading(std::string tag, std::uint32_t value) {
    return [tag = std::move(tag), value](const ListenerCall& call) {
      return call.tag == tag && call.value == value;
    };
  }
};

// A backend set up with the contract's world: an input device "mic", an output-only device
// "spk", and on demand processes recording from mic under an identifier of their own.
// Threading: the test's thread, except isOnQueue, which listeners call from their queue.
class Backend {
 public:
  virtual ~Backend() = default;

  // Builds the world and the service over it; on failure, error says why.
  virtual bool setUp(std::string& error) = 0;
  virtual AudioService& service() = 0;
  AudioObjectID mic() const { return micId; }
  AudioObjectID spk() const { return spkId; }

  // Starts a process recording from mic under the identifier; returns its object once the
  // service lists it, or kAudioObjectUnknown.
  virtual AudioObjectID startRecording(const std::string& bundleId) = 0;
  // Pauses the process's recording; the process stays.
  virtual bool pauseRecording(AudioObjectID process) = 0;
  // Ends the recording process.
  virtual void endRecording(AudioObjectID process) = 0;
  // Returns whether the condition holds: at once on simulated time, within a bound on a server.
  virtual bool eventually(const std::function<bool()>& condition) = 0;

  // The queue listeners are registered with, and another one.
  virtual WorkQueue& queue() = 0;
  virtual std::unique_ptr<WorkQueue> makeOtherQueue() = 0;
  // Returns whether the caller runs as an item of queue().
  virtual bool isOnQueue() const = 0;
  // Lets listeners run until a call matching the predicate is logged; returns it.
  virtual std::optional<ListenerCall> awaitCall(
      CallLog& log, const std::function<bool(const ListenerCall&)>& matches) = 0;

 protected:
  AudioObjectID micId = kAudioObjectUnknown;
  AudioObjectID spkId = kAudioObjectUnknown;
};

// The simulated service on a manual queue: every change is made at once, and listeners run
// only while the test steps the queue.
class SimulatedBackend final : public Backend {
 public:
  bool setUp(std::string&) override {
    micId = simulated.addDevice({.hasInput = true, .hasOutput = false});
    spkId = simulated.addDevice({.hasInput = false, .hasOutput = true});
    manualQueue.runDue();  // the device list's own announcements, before any listener exists
    return true;
  }
  AudioService& service() override { return simulated; }

  AudioObjectID startRecording(const std::string& bundleId) override {
    const AudioObjectID process = simulated.addProcess({.runningInput = 1, .bundleId = bundleId});
    recording.insert(process);
    updateMic();
    return process;
  }
  bool pauseRecording(AudioObjectID process) override {
    simulated.setProcessRunningInput(process, 0);
    recording.erase(process);
    updateMic();
    return true;
  }
  void endRecording(AudioObjectID process) override {
    simulated.removeProcess(process);
    recording.erase(process);
    updateMic();
  }
  bool eventually(const std::function<bool()>& condition) override { return condition(); }

  WorkQueue& queue() override { return manualQueue; }
  std::unique_ptr<WorkQueue> makeOtherQueue() override { return std::make_unique<ManualQueue>(); }
  bool isOnQueue() const override { return isStepping; }
  std::optional<ListenerCall> awaitCall(
      CallLog& log, const std::function<bool(const ListenerCall&)>& matches) override {
    isStepping = true;
    manualQueue.runDue();
    isStepping = false;
    return log.waitFor(matches, milliseconds(0));
  }

 private:
  // The device runs while any process records from it, as a server's source does.
  void updateMic() { simulated.setDeviceRunning(micId, recording.empty() ? 0 : 1); }

  ManualQueue manualQueue;
  SimulatedAudioService simulated;
  std::set<AudioObjectID> recording;
  bool isStepping = false;
};

// Which ways to the server the live service is given.
enum class Ways { all, pulseOnly };

// The live service on a private server of the harness, with listeners on a real serial queue.
class LiveBackend final : public Backend {
 public:
  LiveBackend(testing::ServerSetup setup, Ways ways) : server(setup), ways(ways) {}

  ~LiveBackend() override { testing::destroyWhileParked(serialQueue, live, kEventTimeout); }

  bool setUp(std::string& error) override {
    if (!server.start(error)) return false;
    server.useFromThisProcess();
    live = std::make_unique<live::LiveAudioService>(
        ways == Ways::all ? live::Backends{.pipeWire = pipewire::makePipeWireBackend(),
                                           .pulse = pulse::makePulseBackend()}
                          : live::Backends{.pulse = pulse::makePulseBackend()});
    queueThread = readQueueThread();
    // The server's monitor source of spk is no device, so mic is the only one with input.
    const bool isFound = eventually([&] {
      const auto devices = readObjectList(*live, systemObject, kAudioHardwarePropertyDevices);
      std::vector<AudioObjectID> inputs;
      std::vector<AudioObjectID> outputs;
      for (const AudioObjectID device : devices) {
        (hasInputStreams(*live, device) ? inputs : outputs).push_back(device);
      }
      if (inputs.size() != 1 || outputs.empty()) return false;
      micId = inputs[0];
      spkId = outputs[0];
      return true;
    });
    if (!isFound) {
      error = "the service shows no input device mic and output device spk";
      return false;
    }
    // Served natively, it runs on the libpipewire its name says, not on the other one.
    if (ways == Ways::all && server.kind() != testing::ServerKind::pulseAudio &&
        testing::readLoadedLibrary() != server.setup().library) {
      error = "the service has not loaded the libpipewire of " + testing::nameOf(server.setup()) +
              ": this process must start with that library's folder on its LD_LIBRARY_PATH, as "
              "ctest starts it";
      return false;
    }
    return true;
  }
  AudioService& service() override { return *live; }

  AudioObjectID startRecording(const std::string& bundleId) override {
    // Without a pulse server, our native recorder; else our libpulse one.
    testing::Recorder recorder =
        isNative()
            ? server.startNativeRecorder({.clientProperties = {{"application.id", bundleId}}})
            : server.startRecorder(testing::recorderWithId(bundleId));
    if (recorder.waitUntilReady(kReadyTimeout) < 0) {
      ADD_FAILURE() << "recorder did not start: " << recorder.readLastLine();
      return kAudioObjectUnknown;
    }
    AudioObjectID found = kAudioObjectUnknown;
    eventually([&] {
      for (const AudioObjectID process :
           readObjectList(*live, systemObject, kAudioHardwarePropertyProcessObjectList)) {
        if (!recorders.contains(process) && readBundleId(*live, process) == bundleId) {
          found = process;
          return true;
        }
      }
      return false;
    });
    if (found == kAudioObjectUnknown) {
      ADD_FAILURE() << "the service does not show the recorder " << bundleId;
      return found;
    }
    recorders.emplace(found, std::move(recorder));
    return found;
  }
  bool pauseRecording(AudioObjectID process) override {
    const auto recorder = recorders.find(process);
    if (recorder == recorders.end()) return false;
    return isNative() ? recorder->second.setPaused(true, kEventTimeout)
                      : recorder->second.setCorked(true, kEventTimeout);
  }
  void endRecording(AudioObjectID process) override {
    if (const auto recorder = recorders.find(process); recorder != recorders.end()) {
      recorder->second.process().stop();
    }
  }
  bool eventually(const std::function<bool()>& condition) override {
    const auto deadline = Clock::now() + kEventTimeout;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }

  WorkQueue& queue() override { return serialQueue; }
  std::unique_ptr<WorkQueue> makeOtherQueue() override {
    return std::make_unique<SerialQueue>("contract-other");
  }
  bool isOnQueue() const override { return std::this_thread::get_id() == queueThread; }
  std::optional<ListenerCall> awaitCall(
      CallLog& log, const std::function<bool(const ListenerCall&)>& matches) override {
    return log.waitFor(matches, kEventTimeout);
  }

 private:
  std::thread::id readQueueThread() {
    std::promise<std::thread::id> thread;
    std::future<std::thread::id> answer = thread.get_future();
    serialQueue.submit([&thread] { thread.set_value(std::this_thread::get_id()); });
    return answer.wait_for(kEventTimeout) == std::future_status::ready ? answer.get()
                                                                       : std::thread::id();
  }

  bool isNative() const { return server.kind() == testing::ServerKind::pipeWireNative; }

  // Declared in the order they may be ended in reverse: recorders before the server.
  testing::SoundServer server;
  const Ways ways;
  SerialQueue serialQueue{"contract-listeners"};
  std::thread::id queueThread;
  std::unique_ptr<live::LiveAudioService> live;
  std::map<AudioObjectID, testing::Recorder> recorders;
};

// Builds one kind of backend; the test parameter.
struct BackendFactory {
  std::string name;
  std::function<std::unique_ptr<Backend>()> make;
};

// Names the parameter in test output, where gtest would print its bytes.
void PrintTo(const BackendFactory& factory, std::ostream* out) { *out << factory.name; }

constexpr char kSimulatedName[] = "Simulated";

// Returns the simulated backend, PulseAudio, and each PipeWire setup of the harness (each
// version of the server, and of the library where the service loads it) in three ways: served
// natively with the pulse server beside it, served through its pulse server (as where libpipewire
// is missing), and served natively without a pulse server.
std::vector<BackendFactory> listFactories() {
  std::vector<BackendFactory> factories = {
      {kSimulatedName, [] { return std::unique_ptr<Backend>(new SimulatedBackend()); }},
      {"PulseAudio", [] {
         return std::unique_ptr<Backend>(
             new LiveBackend({.kind = testing::ServerKind::pulseAudio}, Ways::all));
       }}};
  const struct {
    const char* name;
    testing::ServerKind kind;
    Ways ways;
  } kPipeWireWays[] = {
      {"PipeWire", testing::ServerKind::pipeWire, Ways::all},
      {"PipeWireThroughLibpulse", testing::ServerKind::pipeWire, Ways::pulseOnly},
      {"PipeWireWithoutPulseServer", testing::ServerKind::pipeWireNative, Ways::all}};
  for (const auto& way : kPipeWireWays) {
    for (const testing::ServerSetup& setup : testing::listSetups({way.kind})) {
      // Through libpulse alone, no libpipewire is loaded to tell the setups apart.
      if (way.ways == Ways::pulseOnly && setup.library != setup.server) continue;
      factories.push_back(
          {std::string(way.name) + "_" + testing::nameVersionsOf(setup), [setup, ways = way.ways] {
             return std::unique_ptr<Backend>(new LiveBackend(setup, ways));
           }});
    }
  }
  return factories;
}

// Which object of the world a table row means.
enum class Role { system, mic, spk, process, unknown };

class ServiceContractTest : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    backend = GetParam().make();
    std::string error;
    ASSERT_TRUE(backend->setUp(error)) << error;
  }

  AudioService& service() { return backend->service(); }
  bool isSimulated() const { return GetParam().name == kSimulatedName; }

  // Returns the object a row means; process needs a recording started first.
  AudioObjectID resolve(Role role) const {
    switch (role) {
      case Role::system:
        return systemObject;
      case Role::mic:
        return backend->mic();
      case Role::spk:
        return backend->spk();
      case Role::process:
        return process;
      case Role::unknown:
        return kNeverHandedOut;
    }
    return kAudioObjectUnknown;
  }

  void startRecording(const std::string& bundleId) {
    process = backend->startRecording(bundleId);
    ASSERT_NE(process, kAudioObjectUnknown);
  }

  std::optional<std::uint32_t> readRunning(AudioObjectID device) {
    return readValue<std::uint32_t>(service(), device, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                    kUntouchedWord);
  }
  std::optional<std::uint32_t> readRunningInput(AudioObjectID object) {
    return readValue<std::uint32_t>(service(), object, kAudioProcessPropertyIsRunningInput,
                                    kUntouchedWord);
  }
  bool isListed(AudioObjectID object) {
    const auto processes =
        readObjectList(service(), systemObject, kAudioHardwarePropertyProcessObjectList);
    return std::find(processes.begin(), processes.end(), object) != processes.end();
  }

  // Makes a listener whose calls note whether they ran on the backend's queue, and the value
  // of the property at object with selector read at that moment.
  AudioObjectPropertyListenerBlock makeProbingListener(std::string tag, AudioObjectID object,
                                                       std::uint32_t selector) {
    Backend* world = backend.get();
    return log.makeListener(
        std::move(tag), [world] { return world->isOnQueue(); },
        [world, object, selector] {
          return readValue<std::uint32_t>(world->service(), object, selector, kUntouchedWord);
        });
  }
  AudioObjectPropertyListenerBlock makeListener(std::string tag) {
    Backend* world = backend.get();
    return log.makeListener(std::move(tag), [world] { return world->isOnQueue(); });
  }

  // Declared before the backend, whose listeners log into it.
  CallLog log;
  std::unique_ptr<Backend> backend;
  AudioObjectID process = kAudioObjectUnknown;
};

TEST_P(ServiceContractTest, ListsExactlyTheTwoDevices) {
  const std::vector<AudioObjectID> devices =
      readObjectList(service(), systemObject, kAudioHardwarePropertyDevices);
  EXPECT_EQ(std::set<AudioObjectID>(devices.begin(), devices.end()),
            (std::set<AudioObjectID>{backend->mic(), backend->spk()}));
  EXPECT_EQ(devices.size(), 2u);
  for (const AudioObjectID device : devices) EXPECT_GT(device, systemObject);
}

TEST_P(ServiceContractTest, StreamsTellTheInputDeviceFromTheOutputDevice) {
  static const struct {
    const char* name;
    Role device;
    AudioObjectPropertyAddress address;
    bool hasStreams;
  } kCases[] = {
      {"mic, input scope", Role::mic, kInputStreams, true},
      {"mic, output scope", Role::mic, kOutputStreams, false},
      {"spk, input scope", Role::spk, kInputStreams, false},
      {"spk, output scope", Role::spk, kOutputStreams, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint32_t size = kUntouchedWord;
    ASSERT_EQ(service().getPropertyDataSize(resolve(c.device), c.address, 0, nullptr, size),
              kAudioHardwareNoError);
    EXPECT_EQ(size % sizeof(AudioObjectID), 0u) << size;
    EXPECT_EQ(size > 0, c.hasStreams) << size;
  }
  EXPECT_TRUE(hasInputStreams(service(), backend->mic()));
  EXPECT_FALSE(hasInputStreams(service(), backend->spk()));
}

TEST_P(ServiceContractTest, ListSizesAreWholeIds) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  static const struct {
    const char* name;
    Role object;
    AudioObjectPropertyAddress address;
  } kLists[] = {
      {"devices", Role::system, kDevices},
      {"processes", Role::system, kProcesses},
  };
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.name);
    std::uint32_t size = kUntouchedWord;
    ASSERT_EQ(service().getPropertyDataSize(resolve(list.object), list.address, 0, nullptr, size),
              kAudioHardwareNoError);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % sizeof(AudioObjectID), 0u) << size;
  }
}

TEST_P(ServiceContractTest, ListReadsWriteOnlyTheWholeIdsThatFit) {
  const std::vector<AudioObjectID> all =
      readObjectList(service(), systemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(all.size(), 2u);
  static const struct {
    std::uint32_t capacity;
    std::uint32_t written;
  } kCases[] = {
      {.capacity = 0, .written = 0}, {.capacity = 3, .written = 0}, {.capacity = 4, .written = 4},
      {.capacity = 7, .written = 4}, {.capacity = 8, .written = 8}, {.capacity = 12, .written = 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capacity);
    std::array<AudioObjectID, 3> ids;
    ids.fill(kUntouchedWord);
    std::uint32_t size = c.capacity;
    ASSERT_EQ(service().getPropertyData(systemObject, kDevices, 0, nullptr, size, ids.data()),
              kAudioHardwareNoError);
    EXPECT_EQ(size, c.written);
    const std::size_t count = c.written / sizeof(AudioObjectID);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ids[i], i < count ? all[i] : kUntouchedWord);
    }
  }
}

TEST_P(ServiceContractTest, AnswersUnknownObjectsAndPropertiesWithTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  static const struct {
    const char* name;
    Role object;
    AudioObjectPropertyAddress address;
    OSStatus status;
  } kCases[] = {
      {"unknown object, running", Role::unknown, kRunning, kAudioHardwareBadObjectError},
      {"unknown object, devices", Role::unknown, kDevices, kAudioHardwareBadObjectError},
      {"unknown object, bundle ID", Role::unknown, kBundleId, kAudioHardwareBadObjectError},
      {"system, running", Role::system, kRunning, kAudioHardwareUnknownPropertyError},
      {"system, bundle ID", Role::system, kBundleId, kAudioHardwareUnknownPropertyError},
      {"system, streams", Role::system, kInputStreams, kAudioHardwareUnknownPropertyError},
      {"mic, devices", Role::mic, kDevices, kAudioHardwareUnknownPropertyError},
      {"mic, running input", Role::mic, kRunningInput, kAudioHardwareUnknownPropertyError},
      {"spk, bundle ID", Role::spk, kBundleId, kAudioHardwareUnknownPropertyError},
      {"process, running", Role::process, kRunning, kAudioHardwareUnknownPropertyError},
      {"process, streams", Role::process, kInputStreams, kAudioHardwareUnknownPropertyError},
      {"process, processes", Role::process, kProcesses, kAudioHardwareUnknownPropertyError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AudioObjectID object = resolve(c.object);
    std::uint32_t size = kUntouchedWord;
    EXPECT_EQ(service().getPropertyDataSize(object, c.address, 0, nullptr, size), c.status);
    std::array<std::uint8_t, 16> buffer;
    buffer.fill(kUntouchedByte);
    size = buffer.size();
    const std::int64_t strings = countLiveAudioStrings();
    EXPECT_EQ(service().getPropertyData(object, c.address, 0, nullptr, size, buffer.data()),
              c.status);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t byte) {
      return byte == kUntouchedByte;
    })) << "the buffer is not used on a failure";
    EXPECT_EQ(countLiveAudioStrings(), strings);
  }
}

TEST_P(ServiceContractTest, SizesTheValuesItHolds) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  static const struct {
    const char* name;
    Role object;
    AudioObjectPropertyAddress address;
    std::uint32_t size;
  } kCases[] = {
      {"mic, running", Role::mic, kRunning, sizeof(std::uint32_t)},
      {"spk, running", Role::spk, kRunning, sizeof(std::uint32_t)},
      {"process, running input", Role::process, kRunningInput, sizeof(std::uint32_t)},
      {"process, bundle ID", Role::process, kBundleId, sizeof(AudioStringRef)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint32_t size = kUntouchedWord;
    ASSERT_EQ(service().getPropertyDataSize(resolve(c.object), c.address, 0, nullptr, size),
              kAudioHardwareNoError);
    EXPECT_EQ(size, c.size);
  }
}

TEST_P(ServiceContractTest, RefusesBuffersTooSmallForTheValue) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  static const struct {
    const char* name;
    Role object;
    AudioObjectPropertyAddress address;
    std::uint32_t capacity;
  } kCases[] = {
      {"running, nothing", Role::mic, kRunning, 0},
      {"running, 16 bits", Role::mic, kRunning, 2},
      {"running input, 24 bits", Role::process, kRunningInput, 3},
      {"bundle ID, 32 bits", Role::process, kBundleId, 4},
      {"bundle ID, one byte short", Role::process, kBundleId, sizeof(AudioStringRef) - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 16> buffer;
    buffer.fill(kUntouchedByte);
    std::uint32_t size = c.capacity;
    const std::int64_t strings = countLiveAudioStrings();
    EXPECT_EQ(
        service().getPropertyData(resolve(c.object), c.address, 0, nullptr, size, buffer.data()),
        kAudioHardwareBadPropertySizeError);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(),
                            [](std::uint8_t byte) { return byte == kUntouchedByte; }));
    EXPECT_EQ(countLiveAudioStrings(), strings) << "no string is handed out on a failure";
  }
}

TEST_P(ServiceContractTest, RunningStatesFollowARecording) {
  EXPECT_EQ(readRunning(backend->mic()), 0u);
  EXPECT_FALSE(isRunningSomewhere(service(), backend->mic()));

  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  EXPECT_TRUE(backend->eventually([&] { return readRunning(backend->mic()) == 1u; }))
      << ::testing::PrintToString(readRunning(backend->mic()));
  EXPECT_TRUE(isRunningSomewhere(service(), backend->mic()));
  EXPECT_TRUE(backend->eventually([&] { return readRunningInput(process) == 1u; }))
      << ::testing::PrintToString(readRunningInput(process));
  EXPECT_EQ(readRunning(backend->spk()), 0u) << "recording from mic leaves spk idle";

  ASSERT_TRUE(backend->pauseRecording(process));
  EXPECT_TRUE(backend->eventually([&] { return readRunning(backend->mic()) == 0u; }))
      << ::testing::PrintToString(readRunning(backend->mic()));
  EXPECT_FALSE(isRunningSomewhere(service(), backend->mic()));
  EXPECT_TRUE(backend->eventually([&] { return readRunningInput(process) == 0u; }))
      << ::testing::PrintToString(readRunningInput(process));
  EXPECT_TRUE(isListed(process)) << "a paused process is still a process";
}

TEST_P(ServiceContractTest, AnEndedProcessLeavesTheListAndIsUnknownFromThen) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  ASSERT_TRUE(backend->eventually([&] { return readRunning(backend->mic()) == 1u; }));
  ASSERT_TRUE(isListed(process));

  backend->endRecording(process);
  EXPECT_TRUE(backend->eventually([&] { return !isListed(process); }));
  EXPECT_TRUE(backend->eventually([&] { return readRunning(backend->mic()) == 0u; }));
  std::uint32_t size = kUntouchedWord;
  EXPECT_EQ(service().getPropertyDataSize(process, kRunningInput, 0, nullptr, size),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(readRunningInput(process), std::nullopt);
  EXPECT_EQ(readBundleId(service(), process), std::nullopt);
  EXPECT_EQ(service().addPropertyListenerBlock(process, kRunningInput, backend->queue(),
                                               makeListener("ended")),
            kAudioHardwareBadObjectError);
}

TEST_P(ServiceContractTest, HandsOutTheBundleIdAsAStringTheCallerReleases) {
  static const char* const kIdentifiers[] = {
      "org.example.Contract",
      "org.example.Caf\u00e9",  // not ASCII: the bytes pass through as they are
  };
  for (const char* identifier : kIdentifiers) {
    SCOPED_TRACE(identifier);
    ASSERT_NO_FATAL_FAILURE(startRecording(identifier));
    const std::int64_t before = countLiveAudioStrings();
    AudioStringRef reference = nullptr;
    std::uint32_t size = sizeof(reference);
    ASSERT_EQ(service().getPropertyData(process, kBundleId, 0, nullptr, size, &reference),
              kAudioHardwareNoError);
    EXPECT_EQ(size, sizeof(reference));
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(countLiveAudioStrings(), before + 1) << "the string belongs to the caller";
    EXPECT_EQ(readAudioStringText(reference), identifier);
    releaseAudioString(reference);
    EXPECT_EQ(countLiveAudioStrings(), before);

    EXPECT_EQ(readBundleId(service(), process), identifier);
    EXPECT_EQ(countLiveAudioStrings(), before);
  }
}

TEST_P(ServiceContractTest, RemovalMatchesObjectAddressQueueAndListener) {
  const auto removed = makeListener("removed");
  const auto kept =
      makeProbingListener("kept", backend->mic(), kAudioDevicePropertyDeviceIsRunningSomewhere);
  const auto twin = makeListener("removed");  // same behaviour, another value
  const std::unique_ptr<WorkQueue> otherQueue = backend->makeOtherQueue();
  // The removed listener first: deliveries to one queue keep their order.
  ASSERT_EQ(service().addPropertyListenerBlock(backend->mic(), kRunning, backend->queue(), removed),
            kAudioHardwareNoError);
  ASSERT_EQ(service().addPropertyListenerBlock(backend->mic(), kRunning, backend->queue(), kept),
            kAudioHardwareNoError);

  const struct {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    WorkQueue* queue;
    const AudioObjectPropertyListenerBlock* listener;
  } kMismatches[] = {
      {"another listener value", backend->mic(), kRunning, &backend->queue(), &twin},
      {"another queue", backend->mic(), kRunning, otherQueue.get(), &removed},
      {"another selector", backend->mic(), kRunningInput, &backend->queue(), &removed},
      {"another scope", backend->mic(),
       propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere,
                       kAudioObjectPropertyScopeInput),
       &backend->queue(), &removed},
      {"another object", backend->spk(), kRunning, &backend->queue(), &removed},
  };
  for (const auto& mismatch : kMismatches) {
    SCOPED_TRACE(mismatch.name);
    EXPECT_NE(service().removePropertyListenerBlock(mismatch.object, mismatch.address,
                                                    *mismatch.queue, *mismatch.listener),
              kAudioHardwareNoError);
  }
  // None of those took the registration away, so the exact match still finds it, once.
  EXPECT_EQ(
      service().removePropertyListenerBlock(backend->mic(), kRunning, backend->queue(), removed),
      kAudioHardwareNoError);
  EXPECT_NE(
      service().removePropertyListenerBlock(backend->mic(), kRunning, backend->queue(), removed),
      kAudioHardwareNoError)
      << "a registration that is gone cannot be removed twice";

  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  ASSERT_TRUE(backend->awaitCall(log, CallLog::isTagged("kept")));
  EXPECT_EQ(log.countCalls("removed"), 0u);
  EXPECT_EQ(service().removePropertyListenerBlock(backend->mic(), kRunning, backend->queue(), kept),
            kAudioHardwareNoError);
}

TEST_P(ServiceContractTest, RunningListenerRunsOnItsQueueOnceTheNewValueIsReadable) {
  const auto listener =
      makeProbingListener("gone", backend->mic(), kAudioDevicePropertyDeviceIsRunningSomewhere);
  ASSERT_EQ(
      service().addPropertyListenerBlock(backend->mic(), kRunning, backend->queue(), listener),
      kAudioHardwareNoError);
  EXPECT_EQ(log.countCalls("gone"), 0u) << "registering is no change";

  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  const auto started = backend->awaitCall(log, CallLog::isTagged("gone"));
  ASSERT_TRUE(started.has_value()) << "no call after the recording started";
  EXPECT_TRUE(started->wasOnQueue);
  EXPECT_EQ(started->count, 1u);
  EXPECT_EQ(started->address, kRunning);
  EXPECT_EQ(started->value, 1u) << "the first call can read the new value";

  ASSERT_TRUE(backend->pauseRecording(process));
  const auto stopped = backend->awaitCall(log, CallLog::isTaggedReading("gone", 0));
  ASSERT_TRUE(stopped.has_value()) << "no call that could read 0 after the recording paused";
  EXPECT_TRUE(stopped->wasOnQueue);
  EXPECT_EQ(
      service().removePropertyListenerBlock(backend->mic(), kRunning, backend->queue(), listener),
      kAudioHardwareNoError);
}

TEST_P(ServiceContractTest, ProcessListenerHearsItsRecordingPause) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  ASSERT_TRUE(backend->eventually([&] { return readRunningInput(process) == 1u; }));
  const auto listener = makeProbingListener("piri", process, kAudioProcessPropertyIsRunningInput);
  ASSERT_EQ(service().addPropertyListenerBlock(process, kRunningInput, backend->queue(), listener),
            kAudioHardwareNoError);

  // The start's own announcement may still be on its way and reach the new listener too.
  ASSERT_TRUE(backend->pauseRecording(process));
  const auto paused = backend->awaitCall(log, CallLog::isTaggedReading("piri", 0));
  ASSERT_TRUE(paused.has_value()) << "no call that could read 0 after the recording paused";
  EXPECT_TRUE(paused->wasOnQueue);
  EXPECT_EQ(paused->address, kRunningInput);
  EXPECT_EQ(
      service().removePropertyListenerBlock(process, kRunningInput, backend->queue(), listener),
      kAudioHardwareNoError);
}

TEST_P(ServiceContractTest, RefusesListenersOnUnknownObjects) {
  static const struct {
    const char* name;
    AudioObjectID object;
  } kCases[] = {
      {"the unknown object", kAudioObjectUnknown},
      {"an ID never handed out", kNeverHandedOut},
  };
  const auto listener = makeListener("unknown");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service().addPropertyListenerBlock(c.object, kRunning, backend->queue(), listener),
              kAudioHardwareBadObjectError);
    // Only the failure is common ground: the simulated service answers '!obj', the live one
    // 'nope'; the monitor ignores the status of a removal.
    EXPECT_NE(service().removePropertyListenerBlock(c.object, kRunning, backend->queue(), listener),
              kAudioHardwareNoError);
  }
}

TEST_P(ServiceContractTest, RefusesAnAbsentListener) {
  EXPECT_EQ(service().addPropertyListenerBlock(backend->mic(), kRunning, backend->queue(), nullptr),
            kAudioHardwareIllegalOperationError);
}

// Edges where a careless backend would take what the monitor could never use.

TEST_P(ServiceContractTest, RefusesAListenerWithoutAFunction) {
  const AudioObjectPropertyListenerBlock empty = aim::makeListener(nullptr);
  EXPECT_EQ(service().addPropertyListenerBlock(backend->mic(), kRunning, backend->queue(), empty),
            kAudioHardwareIllegalOperationError);
}

TEST_P(ServiceContractTest, RefusesListenersOnPropertiesTheObjectLacks) {
  static const struct {
    const char* name;
    Role object;
    AudioObjectPropertyAddress address;
  } kCases[] = {
      {"system, running", Role::system, kRunning},
      {"mic, running input", Role::mic, kRunningInput},
      {"spk, bundle ID", Role::spk, kBundleId},
      {"mic, devices", Role::mic, kDevices},
  };
  const auto listener = makeListener("absent");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service().addPropertyListenerBlock(resolve(c.object), c.address, backend->queue(),
                                                 listener),
              kAudioHardwareUnknownPropertyError);
  }
}

TEST_P(ServiceContractTest, AnswersOnlyTheScopeAndElementAPropertyHas) {
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  AudioObjectPropertyAddress secondElement = kInputStreams;
  secondElement.mElement = 1;
  static const struct {
    const char* name;
    Role object;
    AudioObjectPropertyAddress address;
  } kCases[] = {
      {"devices, output scope", Role::system,
       propertyAddress(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeOutput)},
      {"running, input scope", Role::mic,
       propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere,
                       kAudioObjectPropertyScopeInput)},
      {"running input, output scope", Role::process,
       propertyAddress(kAudioProcessPropertyIsRunningInput, kAudioObjectPropertyScopeOutput)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint32_t size = kUntouchedWord;
    EXPECT_EQ(service().getPropertyDataSize(resolve(c.object), c.address, 0, nullptr, size),
              kAudioHardwareUnknownPropertyError);
  }
  std::uint32_t size = kUntouchedWord;
  EXPECT_EQ(service().getPropertyDataSize(backend->mic(), secondElement, 0, nullptr, size),
            kAudioHardwareUnknownPropertyError)
      << "streams, second element";
}

TEST_P(ServiceContractTest, AnnouncesTheProcessListWhenAListedProcessStopsRecording) {
  if (isSimulated()) {
    GTEST_SKIP() << "the simulated service models a platform where a process's input state "
                    "announces only itself, which the monitor's poll covers; the live service "
                    "announces the process list too, so that a join is reported at once";
  }
  ASSERT_NO_FATAL_FAILURE(startRecording("org.example.Contract"));
  ASSERT_TRUE(backend->eventually([&] { return readRunningInput(process) == 1u; }));
  const auto listener = makeProbingListener("prs#", process, kAudioProcessPropertyIsRunningInput);
  ASSERT_EQ(
      service().addPropertyListenerBlock(systemObject, kProcesses, backend->queue(), listener),
      kAudioHardwareNoError);

  ASSERT_TRUE(backend->pauseRecording(process));
  const auto paused = backend->awaitCall(log, CallLog::isTaggedReading("prs#", 0));
  ASSERT_TRUE(paused.has_value()) << "no process list call that could read the pause";
  EXPECT_TRUE(paused->wasOnQueue);
  EXPECT_EQ(
      service().removePropertyListenerBlock(systemObject, kProcesses, backend->queue(), listener),
      kAudioHardwareNoError);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceContractTest, ::testing::ValuesIn(listFactories()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace aim
