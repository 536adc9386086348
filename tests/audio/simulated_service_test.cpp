/*
 * Drives SimulatedAudioService through property calls in the style of Core Audio and checks the
 * status codes, where 0 is success, and the data that comes back. Each test gets a fresh service
 * and queue from the fixture. A change made through the service reaches a listener only when the
 * test calls runDue on the queue given at registration, so checks on what was heard come after
 * that call.
 */
#include "audio/simulated_service.h"

#include <gtest/gtest.h>

#include "audio/queries.h"
#include "frame/manual_queue.h"

namespace aim {
namespace {

using Call = SimulatedAudioService::Call;

constexpr auto running = propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);
constexpr auto processList = propertyAddress(kAudioHardwarePropertyProcessObjectList);

class SimulatedServiceTest : public ::testing::Test {
 protected:
  ManualQueue queue;
  SimulatedAudioService service;
  // Selectors in order of delivery, one entry per changed address, so a repeated notification
  // shows up as a larger size.
  std::vector<std::uint32_t> heard;

  // Every call makes a distinct listener value, even though all of them write to the same list.
  // Keep the returned value if the test has to remove or count it later.
  AudioObjectPropertyListenerBlock makeRecordingListener() {
    return makeListener([this](std::uint32_t count, const AudioObjectPropertyAddress* changed) {
      for (std::uint32_t i = 0; i < count; ++i) heard.push_back(changed[i].mSelector);
    });
  }
};

TEST_F(SimulatedServiceTest, NotifiesOnTheListenersQueueOnlyForRealChanges) {
  const auto device = service.addDevice({});
  ASSERT_EQ(service.addPropertyListenerBlock(device, running, queue, makeRecordingListener()), 0);
  service.setDeviceRunning(device, 1);
  EXPECT_TRUE(heard.empty()) << "delivered on the caller's stack";
  queue.runDue();
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{kAudioDevicePropertyDeviceIsRunningSomewhere}));
  // Writing 1 over 1 is no change. The queue is run again so that a needless notification would
  // show as a second entry.
  service.setDeviceRunning(device, 1);
  queue.runDue();
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(SimulatedServiceTest, RemovalMatchesObjectAddressQueueAndListenerIdentity) {
  const auto device = service.addDevice({});
  const auto listener = makeRecordingListener();
  const auto twin = makeRecordingListener();  // same behaviour, another value
  ManualQueue otherQueue;
  ASSERT_EQ(service.addPropertyListenerBlock(device, running, queue, listener), 0);
  // Each of these three attempts differs from the registration in one part only, and the count of
  // 1 afterwards shows that a failed removal leaves it in place.
  EXPECT_NE(service.removePropertyListenerBlock(device, running, queue, twin), 0);
  EXPECT_NE(service.removePropertyListenerBlock(device, running, otherQueue, listener), 0);
  EXPECT_NE(service.removePropertyListenerBlock(device, processList, queue, listener), 0);
  EXPECT_EQ(service.countRegistrations(device, running, listener), 1u);
  EXPECT_EQ(service.removePropertyListenerBlock(device, running, queue, listener), 0);
  EXPECT_EQ(service.countRegistrations(device, running, listener), 0u);
  service.setDeviceRunning(device, 1);
  queue.runDue();
  EXPECT_TRUE(heard.empty());
}

TEST_F(SimulatedServiceTest, AVanishedDeviceTakesItsRegistrationsAlong) {
  const auto device = service.addDevice({});
  const auto listener = makeRecordingListener();
  ASSERT_EQ(service.addPropertyListenerBlock(device, running, queue, listener), 0);
  service.removeDevice(device);
  EXPECT_TRUE(service.readRegistrations().empty());
  // The device's ID is checked before any listener is looked up, so a stale ID gives the bad
  // object error for removal and adding alike.
  EXPECT_EQ(service.removePropertyListenerBlock(device, running, queue, listener),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(service.addPropertyListenerBlock(device, running, queue, listener),
            kAudioHardwareBadObjectError);
}

TEST_F(SimulatedServiceTest, InjectedFailuresHitOnlyTheirCallObjectAndSelector) {
  const auto device = service.addDevice({.running = 1});
  service.failCalls(Call::addListener, device, kAudioDevicePropertyDeviceIsRunningSomewhere,
                    kAudioHardwareIllegalOperationError);
  EXPECT_EQ(service.addPropertyListenerBlock(device, running, queue, makeRecordingListener()),
            kAudioHardwareIllegalOperationError);
  // The same object and selector still read well, because the failure was set for addListener
  // only.
  EXPECT_TRUE(isRunningSomewhere(service, device));
  service.failCalls(Call::getData, device, kAudioDevicePropertyDeviceIsRunningSomewhere,
                    kAudioHardwareNotRunningError);
  // The device still holds 1; a failed read counts as not running.
  EXPECT_FALSE(isRunningSomewhere(service, device));
  // Status 0 lifts the injected failure, and the stored 1 is visible again.
  service.failCalls(Call::getData, device, kAudioDevicePropertyDeviceIsRunningSomewhere, 0);
  EXPECT_TRUE(isRunningSomewhere(service, device));
}

TEST_F(SimulatedServiceTest, AnswersLikeTheServiceAtItsEdges) {
  const auto device = service.addDevice({});
  const auto process = service.addProcess({.runningInput = 1, .bundleId = "org.a"});
  std::uint32_t size = 0;
  std::uint16_t tooSmall = 0;
  std::uint32_t value = 0;
  EXPECT_EQ(service.getPropertyDataSize(999, running, 0, nullptr, size),
            kAudioHardwareBadObjectError);
  // The process exists but lacks this device property, which is a different error from an unknown
  // object.
  EXPECT_EQ(service.getPropertyDataSize(process, running, 0, nullptr, size),
            kAudioHardwareUnknownPropertyError);
  // The size goes in as the buffer's capacity: 2 bytes cannot hold the 4-byte value.
  size = sizeof tooSmall;
  EXPECT_EQ(service.getPropertyData(device, running, 0, nullptr, size, &tooSmall),
            kAudioHardwareBadPropertySizeError);
  size = sizeof value;
  EXPECT_EQ(service.getPropertyData(process, propertyAddress(kAudioProcessPropertyIsRunningInput),
                                    0, nullptr, size, &value),
            0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(size, sizeof value);
}

TEST_F(SimulatedServiceTest, ListReadsWriteAsManyWholeIdsAsFit) {
  const auto a = service.addProcess({});
  service.addProcess({});
  AudioObjectID ids[2] = {0, 0};
  // 7 / 4 leaves one whole ID, so 4 bytes are written and the second slot keeps its 0. Unlike a
  // single value, a list cut short still succeeds.
  std::uint32_t size = 7;  // room for one ID and a bit
  ASSERT_EQ(service.getPropertyData(systemObject, processList, 0, nullptr, size, ids), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], a);
  EXPECT_EQ(ids[1], 0u);
}

TEST_F(SimulatedServiceTest, IdsAreNeverReused) {
  const auto first = service.addDevice({});
  service.removeDevice(first);
  // Added after the removal, when a reused ID could appear; devices and processes must not share
  // one either.
  const auto process = service.addProcess({});
  EXPECT_NE(process, first);
  EXPECT_GT(first, systemObject);
}

}  // namespace
}  // namespace aim
