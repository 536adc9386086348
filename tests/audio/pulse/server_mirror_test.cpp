// The live service's rules without a server: what counts as recording, which identifier a
// process gets, how reads answer, and which changes are announced.
#include "audio/pulse/server_mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aim::pulse {
namespace {

using live::listChanges;
using live::PropertyChange;

constexpr ServerIndex kMic = 1;
constexpr ServerIndex kMonitor = 2;
constexpr ServerIndex kClient = 7;

constexpr AudioObjectPropertyAddress address(
    std::uint32_t selector, std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {.mSelector = selector, .mScope = scope, .mElement = kAudioObjectPropertyElementMain};
}

ServerMirror makeMirror() {
  ServerMirror mirror;
  mirror.updateSource(kMic, {.isMonitor = false, .isRunning = true});
  mirror.updateSource(kMonitor, {.isMonitor = true, .isRunning = true});
  mirror.updateClient(kClient, {.applicationId = "org.example.App"});
  return mirror;
}

const ServerSnapshot::Process& onlyProcess(const ServerSnapshot& snapshot) {
  EXPECT_EQ(snapshot.processes.size(), 1u);
  return snapshot.processes.begin()->second;
}

TEST(ServerMirror, CountsOnlyUncorkedLinkedStreamsOfAnInputThatAreNotLevelMeters) {
  const struct {
    const char* name;
    RecordingState recording;
    bool expected;
  } kCases[] = {
      {"records", {.client = kClient, .source = kMic}, true},
      {"corked", {.client = kClient, .source = kMic, .isCorked = true}, false},
      {"level meter", {.client = kClient, .source = kMic, .isLevelMeter = true}, false},
      {"monitor source", {.client = kClient, .source = kMonitor}, false},
      {"not linked", {.client = kClient, .source = ~ServerIndex{0}}, false},
      {"another client's", {.client = kClient + 1, .source = kMic}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerMirror mirror = makeMirror();
    mirror.updateRecording(40, c.recording);
    EXPECT_EQ(onlyProcess(*mirror.takeSnapshot()).isRunningInput, c.expected);
  }
}

TEST(ServerMirror, TakesTheMostTrustedIdentifierFromTheClientBeforeItsStreams) {
  const struct {
    const char* name;
    Identity client;
    Identity stream;
    std::string expected;
  } kCases[] = {
      {"portal wins", {"org.portal.App", "", "org.example.App", "app"}, {}, "org.portal.App"},
      {"stream's portal beats client's id",
       {"", "", "org.example.App", "app"},
       {.portalAppId = "org.portal.App"},
       "org.portal.App"},
      {"client's id before stream's",
       {"", "", "org.client.App", ""},
       {.applicationId = "org.stream.App"},
       "org.client.App"},
      {"stream's id before client's binary",
       {"", "", "", "app"},
       {.applicationId = "org.stream.App"},
       "org.stream.App"},
      {"binary last", {"", "", "", "app"}, {}, "app"},
      {"none", {}, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerMirror mirror;
    mirror.updateSource(kMic, {});
    mirror.updateClient(kClient, c.client);
    mirror.updateRecording(40, {.client = kClient, .source = kMic, .identity = c.stream});
    EXPECT_EQ(onlyProcess(*mirror.takeSnapshot()).bundleId, c.expected);
  }
}

TEST(ServerMirror, KeepsIdsWhileObjectsLastAndNeverReusesThem) {
  ServerMirror mirror = makeMirror();
  mirror.setOwnClient(kClient + 1);
  mirror.updateClient(kClient + 1, {.applicationId = "org.audio-input-monitor"});
  mirror.updateSink(kMic, false);  // a sink may share its index with a source
  const auto first = mirror.takeSnapshot();
  ASSERT_EQ(first->devices.size(), 2u) << "the sink and the source, not the monitor";
  ASSERT_EQ(first->processes.size(), 1u) << "not our own connection";

  mirror.updateClient(kClient, {.applicationId = "org.example.Renamed"});
  const auto renamed = mirror.takeSnapshot();
  EXPECT_EQ(renamed->processes.begin()->first, first->processes.begin()->first);

  mirror.removeClient(kClient);
  mirror.updateClient(kClient, {.applicationId = "org.example.App"});
  const auto returned = mirror.takeSnapshot();
  EXPECT_NE(returned->processes.begin()->first, first->processes.begin()->first);
}

TEST(ServerSnapshot, AnswersReadsWithTheServiceStatuses) {
  const auto snapshot = makeMirror().takeSnapshot();
  const AudioObjectID mic = snapshot->devices.begin()->first;
  const AudioObjectID process = snapshot->processes.begin()->first;
  const struct {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::uint32_t capacity;
    OSStatus status;
    std::uint32_t written;
  } kCases[] = {
      {"device list", kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 8, 0, 4},
      {"list into no room", kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 3, 0,
       0},
      {"running", mic, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 4, 0, 4},
      {"running, too small", mic, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 2,
       kAudioHardwareBadPropertySizeError, 2},
      {"identifier, too small", process, address(kAudioProcessPropertyBundleID), 4,
       kAudioHardwareBadPropertySizeError, 4},
      {"process property of a device", mic, address(kAudioProcessPropertyIsRunningInput), 4,
       kAudioHardwareUnknownPropertyError, 4},
      {"device property of the system", kAudioObjectSystemObject,
       address(kAudioDevicePropertyDeviceIsRunningSomewhere), 4, kAudioHardwareUnknownPropertyError,
       4},
      {"no such object", 999999, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 4,
       kAudioHardwareBadObjectError, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint32_t buffer[4] = {};
    std::uint32_t size = c.capacity;
    EXPECT_EQ(snapshot->readData(c.object, c.address, size, buffer), c.status);
    EXPECT_EQ(size, c.written);
  }
  std::uint32_t inputSize = 0;
  std::uint32_t outputSize = 1;
  EXPECT_EQ(
      snapshot->readSize(mic, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
                         inputSize),
      0);
  EXPECT_EQ(
      snapshot->readSize(mic, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput),
                         outputSize),
      0);
  EXPECT_GT(inputSize, 0u);
  EXPECT_EQ(outputSize, 0u);
}

TEST(ServerSnapshot, HandsOutTheIdentifierOrANullReference) {
  ServerMirror mirror = makeMirror();
  mirror.updateClient(kClient + 1, {});
  const auto snapshot = mirror.takeSnapshot();
  std::vector<std::string> read;
  for (const auto& [id, process] : snapshot->processes) {
    AudioStringRef string = createAudioString("sentinel");
    releaseAudioString(string);
    std::uint32_t size = sizeof(string);
    ASSERT_EQ(snapshot->readData(id, address(kAudioProcessPropertyBundleID), size, &string), 0);
    EXPECT_EQ(size, sizeof(string));
    read.push_back(string == nullptr ? "null" : std::string(readAudioStringText(string)));
    releaseAudioString(string);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"org.example.App", "null"}));
}

TEST(ListChanges, AnnouncesWhatChangedAndNothingElse) {
  ServerMirror mirror = makeMirror();
  mirror.updateRecording(40, {.client = kClient, .source = kMic, .isCorked = true});
  const auto before = mirror.takeSnapshot();
  const AudioObjectID mic = before->devices.begin()->first;
  const AudioObjectID process = before->processes.begin()->first;

  EXPECT_TRUE(listChanges(*before, *mirror.takeSnapshot()).empty()) << "a spurious event";

  mirror.updateRecording(40, {.client = kClient, .source = kMic});
  EXPECT_EQ(listChanges(*before, *mirror.takeSnapshot()),
            (std::vector<PropertyChange>{
                {kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList},
                {process, kAudioProcessPropertyIsRunningInput}}));

  mirror.removeSource(kMic);
  EXPECT_EQ(listChanges(*before, *mirror.takeSnapshot()),
            (std::vector<PropertyChange>{{kAudioObjectSystemObject, kAudioHardwarePropertyDevices},
                                         {mic, kAudioDevicePropertyDeviceIsRunningSomewhere}}))
      << "a running device that goes away stops running";

  EXPECT_EQ(listChanges(*before, ServerSnapshot{}),
            (std::vector<PropertyChange>{
                {kAudioObjectSystemObject, kAudioHardwarePropertyDevices},
                {mic, kAudioDevicePropertyDeviceIsRunningSomewhere},
                {kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList}}))
      << "the server went away";
}

}  // namespace
}  // namespace aim::pulse
