// The monitor's whole logic on virtual time, driven through the simulated audio service and
// judged by the report lines it writes.
#include <gtest/gtest.h>

#include "audio/simulated_service.h"
#include "frame/manual_output.h"
#include "frame/manual_queue.h"
#include "tracking/device_watch.h"
#include "tracking/monitor.h"
#include "tracking/refresh.h"

namespace aim {
namespace {

using Call = SimulatedAudioService::Call;
using Lines = std::vector<std::string>;

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

std::string lineOf(const InputList& inputs) { return *formatReportLine(inputs); }

class MonitorTest : public ::testing::Test {
 protected:
  ManualQueue queue;
  SimulatedAudioService service;
  ManualOutput output;
  Monitor monitor{queue, service, output};

  // Starts the monitor and runs what is due at once.
  void start() {
    startMonitor(monitor);
    queue.runDue();
  }
  // Moves virtual time to the given moment, in seconds since start.
  void advanceTo(double seconds) {
    queue.advance(double(toNanoseconds(seconds) - queue.now()) / nanosecondsPerSecond);
  }
  // Moves virtual time to one nanosecond before the given moment.
  void advanceToJustBefore(double seconds) {
    queue.advance(double(toNanoseconds(seconds) - 1 - queue.now()) / nanosecondsPerSecond);
  }
  Lines takeLines() { return output.takeLines(); }
  std::size_t countRegistrationsOn(AudioObjectID device) {
    return service.countRegistrations(device, runningAddress, monitor.runningListener);
  }
};

TEST_F(MonitorTest, FirstLineComesRightAfterStartEvenWhenEmpty) {
  service.addDevice({});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  EXPECT_FALSE(monitor.pollTimer);
  queue.advance(60);
  EXPECT_EQ(takeLines(), Lines{});
}

TEST_F(MonitorTest, FirstLineHoldsWhatAlreadyRecords) {
  service.addDevice({.running = 1});
  service.addProcess({.runningInput = 1, .bundleId = "org.b"});
  service.addProcess({.runningInput = 1, .bundleId = "org.a"});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.a", "org.b"})}));
}

TEST_F(MonitorTest, RunningDeviceWithNoRecorderIsReportedByTheLastAttemptOnly) {
  service.addDevice({.running = 1});
  start();
  advanceToJustBefore(2);
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(2);
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
}

TEST_F(MonitorTest, AttemptThatFindsTheRecorderReportsAndVoidsTheRestOfTheBurst) {
  service.addDevice({.running = 1});
  // The process shows up as recording a moment after its device runs; no notification.
  const auto recorder = service.addProcess({.runningInput = 0, .bundleId = "org.late"});
  start();
  advanceTo(0.4);
  service.setProcessRunningInput(recorder, 1);
  advanceToJustBefore(0.5);
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(0.5);
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.late"})}));
  // Had the attempts at 1 s and 2 s run, they would report the empty list.
  service.setProcessRunningInput(recorder, 0);
  advanceToJustBefore(3);
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(3);  // the poll sees it
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
}

TEST_F(MonitorTest, SecondRefreshVoidsTheFirstBurst) {
  service.addDevice({.running = 1});
  start();
  advanceTo(0.3);
  service.addProcess({});  // a process-list notification: a new refresh
  queue.runDue();
  advanceToJustBefore(2.3);
  EXPECT_EQ(takeLines(), Lines{}) << "an attempt of the first burst ran";
  advanceTo(2.3);
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
}

TEST_F(MonitorTest, VoidedBurstLeavesAtMostOneItemBehind) {
  service.addDevice({.running = 1});  // every attempt holds back: no recorder yet
  start();
  const std::size_t afterOneBurst = queue.countPending();
  constexpr std::size_t kChanges = 100;
  for (std::size_t i = 0; i < kChanges; ++i) {
    service.addProcess({});  // a process-list notification: a new refresh
    queue.runDue();
  }
  // Each voided burst may leave its next attempt waiting, and nothing more.
  EXPECT_LE(queue.countPending(), afterOneBurst + kChanges);
  advanceTo(2);
  EXPECT_EQ(takeLines(), (Lines{lineOf({})})) << "the last burst still ends with its report";
}

TEST_F(MonitorTest, AttemptsCountFromTheRefreshEvenWhenOneRunsLate) {
  service.addDevice({.running = 1});  // every attempt holds back: no recorder yet
  const auto late = service.addProcess({.runningInput = 0, .bundleId = "org.late"});
  start();
  // The queue is busy past the attempt at 0.25 s, which then runs late, at 0.4 s.
  queue.stall(0.4);
  queue.runDue();
  // Starts recording with no notification that would start a burst of its own.
  service.setProcessRunningInput(late, 1);
  advanceToJustBefore(0.5);
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(0.5);
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.late"})}));
}

TEST_F(MonitorTest, PollCatchesJoinsKeepsItsPeriodAndStopsWithAReport) {
  const auto microphone = service.addDevice({.running = 1});
  const auto first = service.addProcess({.runningInput = 1, .bundleId = "org.a"});
  const auto second = service.addProcess({.runningInput = 0, .bundleId = "org.b"});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.a"})}));
  ASSERT_TRUE(monitor.pollTimer);

  // A second application joins the running device: no device notification.
  advanceTo(3.5);
  service.setProcessRunningInput(second, 1);
  advanceToJustBefore(6);
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(6);
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.a", "org.b"})}));

  // A refresh while polling leaves the period alone: the next tick is still at 9 s.
  advanceTo(7);
  service.addProcess({});
  queue.runDue();
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(8);
  service.setProcessRunningInput(second, 0);
  advanceToJustBefore(9);
  EXPECT_EQ(takeLines(), Lines{});
  advanceTo(9);
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.a"})}));

  // The last device stops: its notification stops the poll and reports at once.
  advanceTo(9.5);
  service.setProcessRunningInput(first, 0);
  service.setDeviceRunning(microphone, 0);
  queue.runDue();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  EXPECT_FALSE(monitor.pollTimer);
  queue.advance(30);
  EXPECT_EQ(takeLines(), Lines{});
  EXPECT_EQ(queue.countPending(), 0u);
}

TEST_F(MonitorTest, PollStopsAtItsTickWhenADeviceStopsUnheard) {
  const auto microphone = service.addDevice({.running = 1});
  service.failCalls(Call::addListener, microphone, kAudioDevicePropertyDeviceIsRunningSomewhere,
                    kAudioHardwareIllegalOperationError);
  const auto recorder = service.addProcess({.runningInput = 1, .bundleId = "org.a"});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.a"})}));
  advanceTo(1);
  service.setProcessRunningInput(recorder, 0);
  service.setDeviceRunning(microphone, 0);
  queue.runDue();
  EXPECT_EQ(takeLines(), Lines{}) << "a device without a registration caused a refresh";
  ASSERT_TRUE(monitor.pollTimer);
  advanceTo(3);
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  EXPECT_FALSE(monitor.pollTimer);
}

TEST_F(MonitorTest, DeviceListChangesKeepOneRegistrationPerInputDevice) {
  const auto microphone = service.addDevice({});
  const auto speaker = service.addDevice({.hasInput = false, .hasOutput = true});
  const auto headset = service.addDevice({.hasInput = true, .hasOutput = true});
  start();
  EXPECT_EQ(monitor.inputDevices, (std::vector<AudioObjectID>{microphone, headset}));

  const auto plugged = service.addDevice({});
  queue.runDue();
  service.removeDevice(headset);
  queue.runDue();
  service.addProcess({});
  queue.runDue();
  EXPECT_EQ(monitor.inputDevices, (std::vector<AudioObjectID>{microphone, plugged}));
  EXPECT_EQ(countRegistrationsOn(microphone), 1u);
  EXPECT_EQ(countRegistrationsOn(plugged), 1u);
  EXPECT_EQ(countRegistrationsOn(speaker), 0u);
  EXPECT_EQ(service.readRegistrations().size(), 2u + 2u);  // and the two system listeners
  queue.advance(5);
  takeLines();

  // A running-state change on the plugged device causes exactly one refresh.
  const std::int64_t before = monitor.refreshGeneration;
  service.setDeviceRunning(plugged, 1);
  queue.runDue();
  EXPECT_EQ(monitor.refreshGeneration, before + 1);
  EXPECT_TRUE(monitor.pollTimer);
}

TEST_F(MonitorTest, OutputOnlyDeviceStartsNoBurstAndNoPoll) {
  const auto speaker = service.addDevice({.hasInput = false, .hasOutput = true});
  start();
  queue.advance(5);
  ASSERT_EQ(queue.countPending(), 0u);
  takeLines();
  const std::int64_t before = monitor.refreshGeneration;
  service.setDeviceRunning(speaker, 1);
  queue.runDue();
  EXPECT_EQ(monitor.refreshGeneration, before);
  EXPECT_FALSE(monitor.pollTimer);
  EXPECT_EQ(queue.countPending(), 0u);
}

TEST_F(MonitorTest, DeviceRunningForOutputOnlyKeepsPollingWithAnEmptyList) {
  const auto headset = service.addDevice({.hasInput = true, .hasOutput = true});
  start();
  service.setDeviceRunning(headset, 1);
  queue.advance(10);
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  EXPECT_TRUE(monitor.pollTimer);
}

TEST_F(MonitorTest, ARecorderStartingAndStoppingIsReportedAtOnce) {
  const auto microphone = service.addDevice({});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  advanceTo(10);
  const auto recorder = service.addProcess({.runningInput = 1, .bundleId = "org.call"});
  service.setDeviceRunning(microphone, 1);
  queue.runDue();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.call"})}));
  advanceTo(20);
  service.removeProcess(recorder);
  service.setDeviceRunning(microphone, 0);
  queue.runDue();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
}

TEST_F(MonitorTest, RefusedProcessListReportsTheEmptyList) {
  service.addDevice({});
  service.addProcess({.runningInput = 1, .bundleId = "org.a"});
  service.failCalls(Call::getData, systemObject, kAudioHardwarePropertyProcessObjectList,
                    kAudioHardwareUnspecifiedError);
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
}

TEST_F(MonitorTest, RefusedDeviceListDropsEveryRegistration) {
  const auto microphone = service.addDevice({});
  start();
  ASSERT_EQ(countRegistrationsOn(microphone), 1u);
  service.failCalls(Call::getSize, systemObject, kAudioHardwarePropertyDevices,
                    kAudioHardwareUnspecifiedError);
  service.addDevice({});
  queue.runDue();
  EXPECT_TRUE(monitor.inputDevices.empty());
  EXPECT_EQ(countRegistrationsOn(microphone), 0u);
}

TEST_F(MonitorTest, IdentifiersAreDeduplicatedAndOnlyUsableOnesReported) {
  service.addDevice({.running = 1});
  service.addProcess({.runningInput = 1, .bundleId = "org.same"});
  service.addProcess({.runningInput = 1, .bundleId = "org.same"});
  service.addProcess({.runningInput = 1, .bundleId = ""});
  service.addProcess({.runningInput = 1, .bundleId = std::nullopt});
  service.addProcess({.runningInput = 1, .bundleId = "org.bad\xff"});
  service.addProcess({.runningInput = 2, .bundleId = "org.two"});
  const auto unreadable = service.addProcess({.runningInput = 1, .bundleId = "org.hidden"});
  service.failCalls(Call::getData, unreadable, kAudioProcessPropertyBundleID,
                    kAudioHardwareUnspecifiedError);
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.same"})}));
}

TEST_F(MonitorTest, RunningValueOfTwoCountsAsNotRunning) {
  service.addDevice({.running = 2});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  EXPECT_FALSE(monitor.pollTimer);
}

TEST_F(MonitorTest, ProcessListThatShrinksBetweenItsTwoReadsGivesWhatWasDelivered) {
  service.addDevice({});
  service.addProcess({.runningInput = 1, .bundleId = "org.stays"});
  service.addProcess({.runningInput = 1, .bundleId = "org.leaves"});
  service.shrinkAfterSizeQuery(systemObject, kAudioHardwarePropertyProcessObjectList, 1);
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.stays"})}));
}

TEST_F(MonitorTest, ProcessListThatEmptiesBetweenItsTwoReadsGivesTheEmptyList) {
  service.addDevice({});
  service.addProcess({.runningInput = 1, .bundleId = "org.leaves"});
  service.shrinkAfterSizeQuery(systemObject, kAudioHardwarePropertyProcessObjectList, 1);
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
}

TEST_F(MonitorTest, ChangeMadeWhileTheInitialScanWaitsBringsItsOwnRefresh) {
  startMonitor(monitor);
  const auto microphone = service.addDevice({.running = 1});
  service.addProcess({.runningInput = 1, .bundleId = "org.a"});
  queue.runDue();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.a"})}));
  EXPECT_EQ(countRegistrationsOn(microphone), 1u);
  EXPECT_TRUE(monitor.pollTimer);
}

// The parent stops reading while recorders come and go: nothing is written meanwhile, and once
// it reads again it gets the line stdout had begun to take, then the present state, once.
TEST_F(MonitorTest, AParentThatStopsReadingGetsTheLineBegunThenThePresent) {
  const auto microphone = service.addDevice({});
  start();
  EXPECT_EQ(takeLines(), (Lines{lineOf({})}));
  output.stopReading();
  for (int i = 0; i < 200; ++i) {
    const auto recorder =
        service.addProcess({.runningInput = 1, .bundleId = "org.cycle" + std::to_string(i)});
    service.setDeviceRunning(microphone, 1);
    queue.advance(0.1);
    if (i == 100) output.beginWaitingLine();
    service.removeProcess(recorder);
    service.setDeviceRunning(microphone, 0);
    queue.advance(0.1);
  }
  service.addProcess({.runningInput = 1, .bundleId = "org.present"});
  service.setDeviceRunning(microphone, 1);
  queue.advance(5);
  EXPECT_EQ(takeLines(), Lines{});
  output.resumeReading();
  EXPECT_EQ(takeLines(), (Lines{lineOf({"org.cycle100"}), lineOf({"org.present"})}));
  queue.advance(10);
  EXPECT_EQ(takeLines(), Lines{});
}

}  // namespace
}  // namespace aim
