/*
 * Checks the queries that turn an audio service's raw property calls into object lists, bundle
 * identifiers, running states and the list of recording applications. Each test fills a simulated
 * service with devices or processes, makes chosen calls fail where needed, then compares what a
 * query returns. A failed call shows up as an empty list, a missing value or false, not as a
 * status. The last tests also compare counters before and after a read, to hold the number of
 * property calls and the release of strings.
 */
#include "audio/queries.h"

#include <gtest/gtest.h>

#include "audio/simulated_service.h"
#include "frame/manual_queue.h"

namespace aim {
namespace {

using Call = SimulatedAudioService::Call;
using Process = SimulatedAudioService::Process;

// Stands for a failed call in general: no expectation here depends on which error it is.
constexpr OSStatus refused = kAudioHardwareUnspecifiedError;

class QueriesTest : public ::testing::Test {
 protected:
  ManualQueue queue;
  SimulatedAudioService service;

  // The input state is 1, so whether readInputs lists the process depends on its identifier alone.
  // A bundleId of nullopt means the process has no string, which is a different case from an empty
  // one.
  AudioObjectID addRecorder(std::optional<std::string> bundleId) {
    return service.addProcess({.runningInput = 1, .bundleId = std::move(bundleId)});
  }
};

TEST_F(QueriesTest, ReadObjectListGivesTheListInServiceOrder) {
  const auto a = service.addDevice({});
  const auto b = service.addDevice({.hasInput = false, .hasOutput = true});
  EXPECT_EQ(readObjectList(service, systemObject, kAudioHardwarePropertyDevices),
            (std::vector<AudioObjectID>{a, b}));
  // No process was added, so this list is empty without any failure.
  EXPECT_TRUE(
      readObjectList(service, systemObject, kAudioHardwarePropertyProcessObjectList).empty());
}

TEST_F(QueriesTest, ReadObjectListIsEmptyWhenEitherCallFails) {
  for (const Call call : {Call::getSize, Call::getData}) {
    SCOPED_TRACE(static_cast<int>(call));
    // A new service for each round keeps the getSize failure of the first from being what empties
    // the list in the second.
    SimulatedAudioService refusing;
    refusing.addDevice({});
    refusing.failCalls(call, systemObject, kAudioHardwarePropertyDevices, refused);
    EXPECT_TRUE(readObjectList(refusing, systemObject, kAudioHardwarePropertyDevices).empty());
  }
  EXPECT_TRUE(readObjectList(service, 999, kAudioHardwarePropertyDevices).empty());
}

// The size query announces three IDs, 12 bytes, but two are gone by the data call, which delivers
// 4 bytes. The result must be cut to the delivered size, or it would end in two entries the
// service never wrote.
TEST_F(QueriesTest, ReadObjectListKeepsOnlyWhatADeliveryThatShrankHolds) {
  const auto first = service.addProcess({});
  service.addProcess({});
  service.addProcess({});
  service.shrinkAfterSizeQuery(systemObject, kAudioHardwarePropertyProcessObjectList, 2);
  EXPECT_EQ(readObjectList(service, systemObject, kAudioHardwarePropertyProcessObjectList),
            (std::vector<AudioObjectID>{first}));
}

TEST_F(QueriesTest, ReadBundleIdGivesOnlyPresentNonEmptyUtf8TextOfAnIdentifiersLength) {
  // The length limit is inclusive: kMaxBundleIdBytes bytes pass, one more gives nullopt. The row
  // with a NUL passes its length, 7 + 1 + 4 = 12, because a plain literal would end at the NUL and
  // test "org.bad" instead.
  static const struct {
    std::optional<std::string> stored;
    OSStatus status;
    std::optional<std::string> expected;
  } cases[] = {
      {"com.example.App", 0, "com.example.App"},
      {std::nullopt, 0, std::nullopt},                      // the service has no string
      {"", 0, std::nullopt},                                // an empty string
      {"com.example.App", refused, std::nullopt},           // unreadable
      {"bad\xff", 0, std::nullopt},                         // not UTF-8
      {std::string("org.bad\0tail", 12), 0, std::nullopt},  // a NUL inside
      {"caf\u00e9", 0, "caf\u00e9"},
      {std::string(kMaxBundleIdBytes, 'a'), 0, std::string(kMaxBundleIdBytes, 'a')},
      {std::string(kMaxBundleIdBytes + 1, 'a'), 0, std::nullopt},  // names no application
      {std::string(64 * 1024, 'a'), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    SimulatedAudioService one;
    const auto process = one.addProcess({.runningInput = 1, .bundleId = c.stored});
    // A status of 0 injects no failure, so the same line serves the readable rows and the refused
    // one.
    one.failCalls(Call::getData, process, kAudioProcessPropertyBundleID, c.status);
    EXPECT_EQ(readBundleId(one, process), c.expected);
  }
}

TEST_F(QueriesTest, HasInputStreamsOnlyForDevicesThatCanRecord) {
  const auto microphone = service.addDevice({.hasInput = true});
  const auto headset = service.addDevice({.hasInput = true, .hasOutput = true});
  const auto speaker = service.addDevice({.hasInput = false, .hasOutput = true});
  const auto broken = service.addDevice({.hasInput = true});
  // This device does have input, so only the refused size query can make the answer false.
  service.failCalls(Call::getSize, broken, kAudioDevicePropertyStreams, refused);
  EXPECT_TRUE(hasInputStreams(service, microphone));
  EXPECT_TRUE(hasInputStreams(service, headset));
  EXPECT_FALSE(hasInputStreams(service, speaker));
  EXPECT_FALSE(hasInputStreams(service, broken));
  EXPECT_FALSE(hasInputStreams(service, 999));
}

TEST_F(QueriesTest, IsRunningSomewhereOnlyForAValueOfExactlyOne) {
  const auto device = service.addDevice({});
  for (const std::uint32_t value : {0u, 1u, 2u, 0xffffffffu}) {
    SCOPED_TRACE(value);
    service.setDeviceRunning(device, value);
    EXPECT_EQ(isRunningSomewhere(service, device), value == 1);
  }
  // The loop leaves the value at 0xffffffff, which reads as false anyway; set back to 1, only the
  // refusal can explain the false below.
  service.setDeviceRunning(device, 1);
  service.failCalls(Call::getData, device, kAudioDevicePropertyDeviceIsRunningSomewhere, refused);
  EXPECT_FALSE(isRunningSomewhere(service, device));
}

TEST_F(QueriesTest, IsAnyInputRunningLooksAtEachListedDevice) {
  const auto idle = service.addDevice({});
  const auto running = service.addDevice({.running = 1});
  EXPECT_FALSE(isAnyInputRunning(service, {}));
  EXPECT_FALSE(isAnyInputRunning(service, {idle}));
  // The running device comes last, so a check that stopped at the first one would fail here.
  EXPECT_TRUE(isAnyInputRunning(service, {idle, running}));
}

// Of ten processes only the first three count, and they give two entries: the repeated "org.b" is
// merged, and "org.a" comes first although it was added later.
TEST_F(QueriesTest, ReadInputsKeepsRecordingProcessesWithAnIdentifier) {
  addRecorder("org.b");
  addRecorder("org.a");
  addRecorder("org.b");       // same application twice
  addRecorder("");            // empty
  addRecorder(std::nullopt);  // missing
  const auto unreadable = addRecorder("org.unreadable");
  service.failCalls(Call::getData, unreadable, kAudioProcessPropertyBundleID, refused);
  addRecorder("org.bad\xc0\xaf");  // not UTF-8
  service.addProcess({.runningInput = 0, .bundleId = "org.idle"});
  // An input state of 2 is not taken as recording; it has to be exactly 1.
  service.addProcess({.runningInput = 2, .bundleId = "org.two"});
  const auto failing = addRecorder("org.failing");
  service.failCalls(Call::getData, failing, kAudioProcessPropertyIsRunningInput, refused);
  EXPECT_EQ(readInputs(service), (InputList{"org.a", "org.b"}));
}

TEST_F(QueriesTest, ReadInputsIsEmptyWhenTheProcessListIsRefused) {
  addRecorder("org.a");
  service.failCalls(Call::getSize, systemObject, kAudioHardwarePropertyProcessObjectList, refused);
  EXPECT_TRUE(readInputs(service).empty());
}

// Eight recorders give six entries, as both spellings of "café" and of "Ångström" compose to the
// same text. Sorting uses that composed form, while the entry keeps the bytes of the spelling met
// first.
TEST_F(QueriesTest, ReadInputsOrdersByComposedFormAndKeepsTheFirstOfEquivalents) {
  addRecorder("z");
  addRecorder("cafe\u0301");  // met first: kept as read
  addRecorder("caf\u00e9");
  addRecorder("\u00c5ngstr\u00f6m");
  addRecorder("\u212bngstro\u0308m");
  addRecorder("Z");
  // In UTF-16 code units this would start with 0xd83c and sort before 0xff41, so the pair tells
  // scalar order from code unit order.
  addRecorder("\U0001f3a4");  // above the BMP: after everything else in scalar order
  addRecorder("\uff41");      // fullwidth a: below the emoji, above ASCII
  EXPECT_EQ(readInputs(service),
            (InputList{"Z", "cafe\u0301", "z", "\u00c5ngstr\u00f6m", "\uff41", "\U0001f3a4"}));
}

TEST_F(QueriesTest, ReadInputsReadsEachProcessOnceAndEachRecorderOnceMore) {
  for (int i = 0; i < 10; ++i) {
    // Every identifier is different, so merging duplicates cannot lower the expected count of 3.
    service.addProcess(
        {.runningInput = i < 3 ? 1u : 0u, .bundleId = "org.app" + std::to_string(i)});
  }
  // Only the difference counts, 2 + 10 + 3 = 15 calls; reading the identifiers of the seven idle
  // processes too would make it 22.
  const std::uint64_t before = service.countPropertyCalls();
  EXPECT_EQ(readInputs(service).size(), 3u);
  // The list's size and data, one input state per process, one identifier per recorder.
  EXPECT_EQ(service.countPropertyCalls() - before, 2u + 10u + 3u);
}

// The 100 recorders share seven identifiers, so most strings read are dropped as duplicates, and
// two more as empty or not UTF-8. Those paths must release their string just as the kept ones do.
TEST_F(QueriesTest, ReadInputsReleasesEveryStringItReads) {
  for (int i = 0; i < 100; ++i) addRecorder("org.app" + std::to_string(i % 7));
  addRecorder("");
  addRecorder("bad\xff");
  // Taken after the last process is added, so that only the read can change the count.
  const std::int64_t before = countLiveAudioStrings();
  EXPECT_EQ(readInputs(service).size(), 7u);
  EXPECT_EQ(countLiveAudioStrings(), before);
}

}  // namespace
}  // namespace aim
