// The live service over scripted connections: which one it serves, that a connection it
// ends may go on reporting until it is destroyed (its owner must outlive it; the sanitizer
// builds catch one that does not), how it spaces its attempts, and that it asks the server it
// serves for round trips while a device runs.
#include "audio/live/live_service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/live/server_choice.h"
#include "audio/queries.h"

namespace aim::live {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Only keeps a broken run from hanging: the service decides within milliseconds.
constexpr milliseconds kDecisionTimeout{5000};

std::shared_ptr<const ServerSnapshot> makeSnapshot(bool hasDevice, bool isRunning = false) {
  auto snapshot = std::make_shared<ServerSnapshot>();
  if (hasDevice) snapshot->devices[allocateObjectId()] = {.isInput = true, .isRunning = isRunning};
  return snapshot;
}

// Counts the attempts made with a backend, the connections of it that still exist, and the round
// trips asked of them.
struct Tally {
  std::atomic<int> attempts{0};
  std::atomic<int> alive{0};
  std::atomic<int> roundTrips{0};
};

// A connection that says what it is, then publishes the same picture again and again from a
// thread of its own until it is destroyed, as a busy server's connection may.
class ChattyConnection final : public Connection {
 public:
  ChattyConnection(ConnectionOwner& owner, ServerKind kind, bool hasDevice, Tally& tally)
      : tally(tally), thread([this, &owner, kind, hasDevice] {
          owner.identify(*this, kind);
          while (!isStopping.load()) {
            owner.publish(*this, makeSnapshot(hasDevice));
            ++calls;
          }
        }) {
    ++tally.attempts;
    ++tally.alive;
  }
  ~ChattyConnection() override {
    // One more report once the end has begun, as a real connection's thread may be reporting
    // right then: the owner must still be there.
    const int before = calls.load();
    while (calls.load() == before) std::this_thread::yield();
    isStopping.store(true);
    thread.join();
    --tally.alive;
  }
  void requestRoundTrip() override { ++tally.roundTrips; }

 private:
  Tally& tally;
  std::atomic<int> calls{0};
  std::atomic<bool> isStopping{false};
  std::thread thread;
};

Backend makeBackend(ServerKind kind, bool hasDevice, Tally& tally) {
  return {.load = [] { return true; },
          .connect =
              [kind, hasDevice, &tally](ConnectionOwner& owner) {
                return std::make_unique<ChattyConnection>(owner, kind, hasDevice, tally);
              }};
}

// Waits until the condition holds.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kDecisionTimeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::size_t countDevices(AudioService& service) {
  return readObjectList(service, systemObject, kAudioHardwarePropertyDevices).size();
}

// PipeWire answers without devices, so libpulse is asked; PipeWire's pulse server answers, so
// PipeWire is served, and the libpulse connection is ended while it is still reporting.
TEST(LiveAudioService, ServesPipeWireOnceItsPulseServerAnswersAndEndsTheOtherConnection) {
  Tally pipeWire;
  Tally pulse;
  LiveAudioService service({.pipeWire = makeBackend(ServerKind::pipeWire, false, pipeWire),
                            .pulse = makeBackend(ServerKind::pipeWire, true, pulse)});
  ASSERT_TRUE(waitUntil([&] { return pulse.attempts.load() == 1; }))
      << "libpulse is asked once PipeWire shows no devices";
  EXPECT_TRUE(waitUntil([&] { return pulse.alive.load() == 0; }))
      << "the libpulse connection is ended once PipeWire is served";
  EXPECT_EQ(countDevices(service), 0u) << "PipeWire's picture is served, not the pulse server's";
  EXPECT_EQ(pipeWire.attempts.load(), 1);
  EXPECT_EQ(pipeWire.alive.load(), 1);
}

TEST(LiveAudioService, ServesPulseAudioItselfAndEndsThePipeWireWithoutDevices) {
  Tally pipeWire;
  Tally pulse;
  LiveAudioService service({.pipeWire = makeBackend(ServerKind::pipeWire, false, pipeWire),
                            .pulse = makeBackend(ServerKind::pulseAudio, true, pulse)});
  EXPECT_TRUE(waitUntil([&] { return countDevices(service) == 1; }));
  EXPECT_TRUE(waitUntil([&] { return pipeWire.alive.load() == 0; }));
  EXPECT_EQ(pulse.alive.load(), 1);
}

// How long SlowRefusal takes to fail: long enough for the service to decide meanwhile.
constexpr milliseconds kRefusalTime{50};

// An attempt at a server that refuses it only after a while, from the connection's own thread.
class SlowRefusal final : public Connection {
 public:
  explicit SlowRefusal(ConnectionOwner& owner)
      : thread([this, &owner] {
          std::unique_lock lock(mutex);
          if (!ended.wait_for(lock, kRefusalTime, [this] { return isStopping; })) {
            lock.unlock();
            owner.lose(*this, false);
          }
        }) {}
  ~SlowRefusal() override {
    {
      std::lock_guard lock(mutex);
      isStopping = true;
    }
    ended.notify_all();
    thread.join();
  }
  void requestRoundTrip() override {}

 private:
  std::mutex mutex;
  std::condition_variable ended;
  bool isStopping = false;
  std::thread thread;
};

// PipeWire's attempts take a while to fail, and libpulse's fail at once; libpulse is not wanted
// while PipeWire's attempt is under way, and wanted again once it failed. However often that
// happens, libpulse is tried no more often than its own backoff allows.
TEST(LiveAudioService, KeepsTheBackoffOfABackendThatFallsOutOfFavourBetweenItsAttempts) {
  constexpr int kPulseAttempts = 4;
  std::mutex mutex;
  std::vector<Clock::time_point> pulseAttempts;
  Tally pipeWire;
  const Backend failingPipeWire = {
      .load = [] { return true; },
      .connect = [&pipeWire](ConnectionOwner& owner) -> std::unique_ptr<Connection> {
        ++pipeWire.attempts;
        return std::make_unique<SlowRefusal>(owner);
      }};
  const Backend failingPulse = {.load = [] { return true; },
                                .connect = [&](ConnectionOwner&) -> std::unique_ptr<Connection> {
                                  std::lock_guard lock(mutex);
                                  pulseAttempts.push_back(Clock::now());
                                  return nullptr;
                                }};
  LiveAudioService service({.pipeWire = failingPipeWire, .pulse = failingPulse});
  const auto countPulseAttempts = [&] {
    std::lock_guard lock(mutex);
    return int(pulseAttempts.size());
  };
  ASSERT_TRUE(waitUntil([&] { return countPulseAttempts() >= kPulseAttempts; }));
  std::lock_guard lock(mutex);
  Backoff backoff;
  for (int i = 1; i < kPulseAttempts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(pulseAttempts[i] - pulseAttempts[i - 1],
              std::chrono::nanoseconds(backoff.readNextDelay(false, false)));
  }
  EXPECT_GE(pipeWire.attempts.load(), 2) << "PipeWire was tried between them";
}

// A poll that fails (here: more descriptors than the process may have) leaves the service
// retrying after a pause, not stopped for good: attempts go on.
TEST(LiveAudioService, GoesOnAfterItsPollFails) {
#ifdef AIM_SANITIZE_UNDEFINED
  GTEST_SKIP() << "UBSan tests memory through a pipe, which the lowered descriptor limit denies";
#endif
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("aim-poll-failure-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  Tally pipeWire;
  // Its socket path's directory is watched: the service polls two descriptors.
  LiveAudioService service(
      {.pipeWire = Backend{.load = [] { return true; },
                           .connect =
                               [&pipeWire](ConnectionOwner&) {
                                 ++pipeWire.attempts;
                                 return std::unique_ptr<Connection>();
                               },
                           .socketPath = (directory / "pipewire-0").string()}});
  ASSERT_TRUE(waitUntil([&] { return pipeWire.attempts.load() >= 1; }));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int before = pipeWire.attempts.load();
  // The retry after next comes after a poll made under the lowered limit.
  const bool isGoingOn = waitUntil([&] { return pipeWire.attempts.load() >= before + 2; });
  setrlimit(RLIMIT_NOFILE, &limit);
  std::filesystem::remove_all(directory);
  EXPECT_TRUE(isGoingOn);
}

// A connection to PipeWire that publishes one picture, an input device running, and then only
// answers round trips; or, when its server is hung, answers none: its thread then loses it, as
// the connection's reply watchdog would.
class QuietConnection final : public Connection {
 public:
  QuietConnection(ConnectionOwner& owner, bool isHung, Tally& tally)
      : tally(tally), isHung(isHung), thread([this, &owner] {
          owner.identify(*this, ServerKind::pipeWire);
          owner.publish(*this, makeSnapshot(true, true));
          std::unique_lock lock(mutex);
          changed.wait(lock, [this] { return isStopping || (this->isHung && isAsked); });
          if (isStopping) return;
          lock.unlock();
          owner.lose(*this, true);
        }) {
    ++tally.attempts;
  }
  ~QuietConnection() override {
    {
      std::lock_guard lock(mutex);
      isStopping = true;
    }
    changed.notify_all();
    thread.join();
  }
  void requestRoundTrip() override {
    ++tally.roundTrips;
    {
      std::lock_guard lock(mutex);
      isAsked = true;
    }
    changed.notify_all();
  }

 private:
  Tally& tally;
  const bool isHung;
  std::mutex mutex;
  std::condition_variable changed;
  bool isAsked = false;
  bool isStopping = false;
  std::thread thread;
};

// Returns a PipeWire backend whose first connection is a QuietConnection and whose later attempts
// fail at once (the server does not come back).
Backend makeQuietBackend(bool isHung, Tally& tally) {
  return {.load = [] { return true; },
          .connect = [isHung, &tally](ConnectionOwner& owner) -> std::unique_ptr<Connection> {
            if (tally.attempts.load() > 0) {
              ++tally.attempts;
              return nullptr;
            }
            return std::make_unique<QuietConnection>(owner, isHung, tally);
          }};
}

AudioObjectID readOnlyDevice(AudioService& service) {
  const std::vector<AudioObjectID> devices =
      readObjectList(service, systemObject, kAudioHardwarePropertyDevices);
  return devices.size() == 1 ? devices.front() : kAudioObjectUnknown;
}

TEST(LiveAudioService,
     AsksTheServedServerForARoundTripWhenItsRunningDeviceIsReadNotMoreThanEverySecond) {
  Tally pipeWire;
  LiveAudioService service({.pipeWire = makeQuietBackend(false, pipeWire)});
  AudioObjectID device = kAudioObjectUnknown;
  ASSERT_TRUE(waitUntil([&] { return (device = readOnlyDevice(service)) != kAudioObjectUnknown; }));
  EXPECT_EQ(pipeWire.roundTrips.load(), 0) << "reading the device list asks nothing";

  const auto start = Clock::now();
  ASSERT_TRUE(isRunningSomewhere(service, device));
  EXPECT_TRUE(waitUntil([&] { return pipeWire.roundTrips.load() == 1; }));
  // A refresh or a poll reads the device once per look; read it far more often than that.
  for (int read = 0; read < 10'000; ++read) isRunningSomewhere(service, device);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  EXPECT_LE(pipeWire.roundTrips.load(), 1 + seconds.count());
  EXPECT_EQ(countDevices(service), 1u) << "a server that answers stays served";
}

TEST(LiveAudioService, GivesUpAServedServerThatAnswersNoRoundTrip) {
  Tally pipeWire;
  LiveAudioService service({.pipeWire = makeQuietBackend(true, pipeWire)});
  AudioObjectID device = kAudioObjectUnknown;
  ASSERT_TRUE(waitUntil([&] { return (device = readOnlyDevice(service)) != kAudioObjectUnknown; }));
  ASSERT_TRUE(isRunningSomewhere(service, device));
  EXPECT_TRUE(waitUntil([&] { return countDevices(service) == 0; }));
  EXPECT_EQ(pipeWire.roundTrips.load(), 1);
  EXPECT_TRUE(waitUntil([&] { return pipeWire.attempts.load() >= 2; })) << "and tries again";
}

// A connection whose server answers only when the test says so: it then publishes a picture with
// one device, or tells that its server has kept silent.
class HeldConnection final : public Connection {
 public:
  enum class Step { none, publish, fallSilent };

  explicit HeldConnection(ConnectionOwner& owner)
      : thread([this, &owner] {
          std::unique_lock lock(mutex);
          for (;;) {
            changed.wait(lock, [this] { return isStopping || step != Step::none; });
            if (isStopping) return;
            const Step taken = std::exchange(step, Step::none);
            lock.unlock();
            if (taken == Step::publish) {
              owner.identify(*this, ServerKind::pipeWire);
              owner.publish(*this, makeSnapshot(true));
            } else {
              owner.fallSilent(*this);
            }
            lock.lock();
          }
        }) {}
  ~HeldConnection() override {
    {
      std::lock_guard lock(mutex);
      isStopping = true;
    }
    changed.notify_all();
    thread.join();
  }
  void requestRoundTrip() override {}
  void take(Step next) {
    {
      std::lock_guard lock(mutex);
      step = next;
    }
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  Step step = Step::none;
  bool isStopping = false;
  std::thread thread;
};

// Longer than any wait a clock could bound the first read by (the monitor's start once waited
// 0.5 s at most): a read still waiting after it waits for the server alone.
constexpr milliseconds kLongerThanAStartWait{800};

// Reads the device list on a thread of its own, as the monitor's first read does.
class FirstRead {
 public:
  explicit FirstRead(AudioService& service)
      : thread([this, &service] {
          const std::size_t count = countDevices(service);
          std::lock_guard lock(mutex);
          devices = count;
          changed.notify_all();
        }) {}
  ~FirstRead() { thread.join(); }
  // Returns the devices the read found, once it returned within timeout.
  std::optional<std::size_t> waitFor(milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [this] { return devices.has_value(); });
    return devices;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::size_t> devices;
  std::thread thread;
};

// Returns a PipeWire backend whose one connection is held, and hands it to connection.
Backend makeHeldBackend(std::atomic<HeldConnection*>& connection) {
  return {.load = [] { return true; },
          .connect = [&connection](ConnectionOwner& owner) -> std::unique_ptr<Connection> {
            if (connection.load() != nullptr) return nullptr;
            auto made = std::make_unique<HeldConnection>(owner);
            connection.store(made.get());
            return made;
          }};
}

// A monitor slow to start, or a server slow to answer: however long the first picture takes, the
// first read waits for it rather than tell of an empty system.
TEST(LiveAudioService, FirstReadWaitsForTheFirstPictureHoweverLongItTakes) {
  std::atomic<HeldConnection*> connection{nullptr};
  LiveAudioService service({.pipeWire = makeHeldBackend(connection)});
  FirstRead read(service);
  EXPECT_FALSE(read.waitFor(kLongerThanAStartWait).has_value());
  ASSERT_TRUE(waitUntil([&] { return connection.load() != nullptr; }));
  connection.load()->take(HeldConnection::Step::publish);
  EXPECT_EQ(read.waitFor(kDecisionTimeout), 1u);
}

// A server that keeps silent before its first picture: the first read goes on at the
// connection's word, with the empty system, and later reads see the picture once it comes.
TEST(LiveAudioService, FirstReadGoesOnWhenTheServerBeingConnectedKeepsSilent) {
  std::atomic<HeldConnection*> connection{nullptr};
  LiveAudioService service({.pipeWire = makeHeldBackend(connection)});
  FirstRead read(service);
  ASSERT_TRUE(waitUntil([&] { return connection.load() != nullptr; }));
  EXPECT_FALSE(read.waitFor(kLongerThanAStartWait).has_value());
  connection.load()->take(HeldConnection::Step::fallSilent);
  EXPECT_EQ(read.waitFor(kDecisionTimeout), 0u);
  connection.load()->take(HeldConnection::Step::publish);
  EXPECT_TRUE(waitUntil([&] { return countDevices(service) == 1; }));
}

}  // namespace
}  // namespace aim::live
