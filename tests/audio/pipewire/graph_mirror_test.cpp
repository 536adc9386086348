// The PipeWire backend's rules without a server: which nodes are devices, what counts as
// recording, how a move between sources rides on the relink grace (on virtual time), and which
// identifier a process gets. The graphs are shaped as pw-dump shows them on PipeWire 0.3.65.
#include "audio/pipewire/graph_mirror.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/declared_namer.h"

namespace aim::pipewire {
namespace {

using live::kRelinkGrace;

// The graph every test starts from.
constexpr GlobalId kMic = 36;      // a null sink made "Audio/Source/Virtual"
constexpr GlobalId kMicLeft = 38;  // its output ports, named capture_FL/FR and flagged monitor
constexpr GlobalId kMicRight = 40;
constexpr GlobalId kMicInput = 37;  // the null sink's own input port
constexpr GlobalId kAlt = 51;       // a source whose capture port is not flagged
constexpr GlobalId kAltCapture = 53;
constexpr GlobalId kSpk = 41;  // an "Audio/Sink" null sink and its monitor port
constexpr GlobalId kSpkMonitor = 42;
// The property lists below spell this number as the text "54"; change both together, or the stream
// loses its client.
constexpr GlobalId kClient = 54;
constexpr GlobalId kNode = 55;  // the client's recording stream and its two input ports
constexpr GlobalId kNodeLeft = 56;
constexpr GlobalId kNodeRight = 57;
constexpr GlobalId kLink = 60;
constexpr GlobalId kSecondLink = 61;

constexpr Nanoseconds kStart = 1'000'000'000;
// Ten graces after the first snapshot, so a grace wrongly counted from kStart would have run out
// long before.
constexpr Nanoseconds kLater = kStart + 10 * kRelinkGrace;
// When clients appeared, on the clock process start times count on; and the monitor's own pid.
constexpr Nanoseconds kAppeared = 7'000'000'000;
// Text, because it is compared with the pipewire.sec.pid property of the monitor's own client.
constexpr char kOwnPid[] = "4000";

// Shared by the tests that do not look at the requests it gets. The test that counts requests
// makes its own.
testing::DeclaredNamer namer;

using PropertyList = std::vector<Property>;

// An identifier as long as a hostile client may make it.
const std::string kOverlongText(64 * 1024, 'x');
// Looks into kOverlongText and so must stay below it: globals of one file are initialized in the
// order they are written.
const std::string_view kOverlong = kOverlongText;

// A node that does not run is made idle and not suspended. The difference matters, because a
// running node that goes idle reads as a pause, while one that goes straight to suspended may have
// been destroyed.
void addNode(GraphMirror& mirror, GlobalId id, PropertyList properties, bool isRunning = true) {
  mirror.updateNodeProperties(id, properties);
  mirror.updateNodeState(id, isRunning ? NodeState::running : NodeState::idle);
}

void addPort(GraphMirror& mirror, GlobalId id, GlobalId node, bool isOutput,
             bool isMonitor = false) {
  // Kept in a variable so that the text lasts until updatePort() returns, whether or not a
  // Property copies it.
  const std::string nodeId = std::to_string(node);
  PropertyList properties = {{"node.id", nodeId}, {"port.direction", isOutput ? "out" : "in"}};
  // An ordinary port carries no port.monitor property at all, instead of one set to "false".
  if (isMonitor) properties.push_back({"port.monitor", "true"});
  mirror.updatePort(id, properties);
}

// Calling this again with a known ID updates that link. The tests use it to pause a link, resume
// it or lead it to another source. By default the link is active and ends at the left input port
// of the client's stream.
void link(GraphMirror& mirror, GlobalId id, GlobalId outputNode, GlobalId outputPort,
          GlobalId inputPort = kNodeLeft, bool isActive = true, GlobalId inputNode = kNode) {
  mirror.updateLink(id,
                    {.outputNode = outputNode,
                     .outputPort = outputPort,
                     .inputNode = inputNode,
                     .inputPort = inputPort},
                    isActive);
}

// Devices and one client with a stream node that has input ports but no links yet.
GraphMirror makeGraph(PropertyList nodeProperties = {{"media.class", "Stream/Input/Audio"},
                                                     {"client.id", "54"}}) {
  // The stream already runs here but has no link, so nothing records until a test calls link().
  // The mic is added before the alternative source, which gives the device order that
  // readInputsRunning() relies on.
  GraphMirror mirror(namer, kOwnPid);
  addNode(mirror, kMic, {{"media.class", "Audio/Source/Virtual"}, {"node.name", "mic"}});
  // Gives the source an input port as well, as a null sink has one; it must not pass for a capture
  // port.
  addPort(mirror, kMicInput, kMic, false);
  addPort(mirror, kMicLeft, kMic, true, true);
  addPort(mirror, kMicRight, kMic, true, true);
  addNode(mirror, kAlt, {{"media.class", "Audio/Source"}});
  addPort(mirror, kAltCapture, kAlt, true);
  addNode(mirror, kSpk, {{"media.class", "Audio/Sink"}});
  addPort(mirror, kSpkMonitor, kSpk, true, true);
  mirror.updateClientProperties(kClient, {{{"application.id", "org.example.App"}}}, kAppeared);
  addNode(mirror, kNode, std::move(nodeProperties));
  addPort(mirror, kNodeLeft, kNode, false);
  addPort(mirror, kNodeRight, kNode, false);
  return mirror;
}

// Returns whether the graph's one client records.
bool isRecording(const ServerSnapshot& snapshot) {
  // Guards the begin() below, which must not be read on an empty map. Tests in which the client
  // itself may vanish loop over the processes instead of calling this.
  if (snapshot.processes.size() != 1) {
    ADD_FAILURE() << "the client is not the only one listed";
    return false;
  }
  return snapshot.processes.begin()->second.isRunningInput;
}

// Returns the running state of each input device, in ID order (mic before alt).
std::vector<bool> readInputsRunning(const ServerSnapshot& snapshot) {
  std::vector<bool> running;
  for (const auto& [id, device] : snapshot.devices) {
    // Sinks are left out, so makeGraph() yields exactly two values, the mic and then the
    // alternative source.
    if (device.isInput) running.push_back(device.isRunning);
  }
  return running;
}

// The class must match as a whole: "Audio/Source" is listed while "Audio/Source/Internal" is not.
// A duplex device counts as an input.
TEST(GraphMirror, ListsAudioSourcesAsInputsAndSinksAsOutputsButNotInternalNodes) {
  const struct {
    const char* mediaClass;
    bool isDevice;
    bool isInput;
  } kCases[] = {
      {"Audio/Source", true, true},
      {"Audio/Source/Virtual", true, true},
      {"Audio/Duplex", true, true},
      {"Audio/Sink", true, false},
      {"Audio/Sink/Virtual", true, false},
      {"Audio/Source/Internal", false, false},
      {"Audio/Sink/Internal", false, false},
      {"Stream/Input/Audio", false, false},
      {"Stream/Output/Audio", false, false},
      {"Video/Source", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mediaClass);
    GraphMirror mirror(namer, kOwnPid);
    addNode(mirror, 7, {{"media.class", c.mediaClass}});
    const auto snapshot = mirror.takeSnapshot(kStart);
    ASSERT_EQ(snapshot->devices.size(), c.isDevice ? 1u : 0u);
    if (c.isDevice) {
      EXPECT_EQ(snapshot->devices.begin()->second.isInput, c.isInput);
    }
  }
}

// All conditions must hold together: the node runs, its link is active and starts at a capture
// port of the input device the link names, the node belongs to the listed client, and it is no
// meter, loopback, internal node or device. Most rows break one condition and leave the others as
// in the first row, so a failure points at the rule concerned.
TEST(GraphMirror, CountsANodeWhileItRunsOnAnActiveLinkFromAnInputDevicesCapture) {
  const struct {
    const char* name;
    PropertyList node;
    bool isRunning;
    GlobalId source;
    GlobalId sourcePort;
    bool isActive;
    bool expected;
  } kCases[] = {
      {"a stream records from the mic",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}},
       true,
       kMic,
       kMicLeft,
       true,
       true},
      {"from an unflagged capture port",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}},
       true,
       kAlt,
       kAltCapture,
       true,
       true},
      {"a JACK node has no media class",
       {{"client.id", "54"}, {"client.api", "jack"}},
       true,
       kMic,
       kMicRight,
       true,
       true},
      {"paused from the start",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}},
       false,
       kMic,
       kMicLeft,
       true,
       false},
      {"link not active yet",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}},
       true,
       kMic,
       kMicLeft,
       false,
       false},
      {"a sink's monitor",
       {{"media.class", "Stream/Input/Audio"},
        {"client.id", "54"},
        {"stream.capture.sink", "true"}},
       true,
       kSpk,
       kSpkMonitor,
       true,
       false},
      {"a level meter",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}, {"stream.monitor", "true"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"a level meter flagged 1",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}, {"stream.monitor", "1"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"stream.monitor false is no level meter",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}, {"stream.monitor", "false"}},
       true,
       kMic,
       kMicLeft,
       true,
       true},
      {"a module's loopback (node.virtual)",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}, {"node.virtual", "true"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"session manager plumbing",
       {{"media.class", "Stream/Input/Audio/Internal"}, {"client.id", "54"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"another client's node",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "99"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"a node without a client",
       {{"media.class", "Stream/Input/Audio"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"a device made by the client",
       {{"media.class", "Audio/Sink"}, {"client.id", "54"}},
       true,
       kMic,
       kMicLeft,
       true,
       false},
      {"the link starts at a port of another node",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}},
       true,
       kAlt,
       kMicLeft,
       true,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphMirror mirror = makeGraph(c.node);
    // Replaces the running state that makeGraph() gave the node. Where the row says idle, this
    // happens before the link exists, so no capture was ever counted and no grace can apply.
    mirror.updateNodeState(kNode, c.isRunning ? NodeState::running : NodeState::idle);
    link(mirror, kLink, c.source, c.sourcePort, kNodeLeft, c.isActive);
    EXPECT_EQ(isRecording(*mirror.takeSnapshot(kStart)), c.expected);
  }
}

// A flagged port counts as capture only on an input device that has no unflagged output port. Port
// 72 therefore counts in the last row, where it stands alone, but not beside port 71. The mic in
// makeGraph() has only flagged ports and relies on the same rule.
TEST(GraphMirror, ADuplexDevicesMonitorPortsDoNotCaptureWhereItHasCapturePorts) {
  const struct {
    const char* name;
    bool hasCapturePort;
    GlobalId linkedPort;
    bool expected;
  } kCases[] = {
      {"capture port", true, 71, true},
      {"monitor port beside a capture port", true, 72, false},
      {"flagged port of a null sink made duplex", false, 72, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphMirror mirror = makeGraph();
    addNode(mirror, 70, {{"media.class", "Audio/Duplex"}});
    if (c.hasCapturePort) addPort(mirror, 71, 70, true);
    addPort(mirror, 72, 70, true, true);
    link(mirror, kLink, 70, c.linkedPort);
    EXPECT_EQ(isRecording(*mirror.takeSnapshot(kStart)), c.expected);
  }
}

// An input device's running state follows the captures that count, not its node state: the mic's
// node runs in each row, yet the device shows as running only in the first.
TEST(GraphMirror, RunsAnInputDeviceOnlyForCapturesThatCount) {
  const struct {
    const char* name;
    PropertyList node;
    std::vector<bool> expected;  // mic, alt
  } kCases[] = {
      {"a recording", {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}}, {true, false}},
      {"a level meter",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}, {"stream.monitor", "true"}},
       {false, false}},
      {"a loopback",
       {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}, {"node.virtual", "true"}},
       {false, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphMirror mirror = makeGraph(c.node);
    link(mirror, kLink, kMic, kMicLeft);
    EXPECT_EQ(readInputsRunning(*mirror.takeSnapshot(kStart)), c.expected);
  }
}

// Nothing is linked to the sink here, so its node state alone decides, unlike for input devices.
TEST(GraphMirror, RunsASinkAsItsNodeStateSays) {
  for (const bool isRunning : {false, true}) {
    SCOPED_TRACE(isRunning);
    GraphMirror mirror(namer, kOwnPid);
    addNode(mirror, kSpk, {{"media.class", "Audio/Sink"}}, isRunning);
    EXPECT_EQ(mirror.takeSnapshot(kStart)->devices.begin()->second.isRunning, isRunning);
  }
}

// One stream with two active links keeps both sources running; the second link must not replace
// the first.
TEST(GraphMirror, RecordsFromEveryDeviceItIsLinkedTo) {
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft, kNodeLeft);
  link(mirror, kSecondLink, kAlt, kAltCapture, kNodeRight);
  EXPECT_EQ(readInputsRunning(*mirror.takeSnapshot(kStart)), (std::vector<bool>{true, true}));
}

// How a stream that stops capturing while it stays present is seen at the grace's edge.
TEST(GraphMirror, KeepsCountingForTheRelinkGraceAfterItsLinkGoes) {
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft);
  ASSERT_TRUE(isRecording(*mirror.takeSnapshot(kStart)));
  // While the link stands there is nothing to wait for, so no wake-up time is given.
  EXPECT_EQ(mirror.readNextExpiry(), std::nullopt);
  mirror.removeGlobal(kLink);
  // removeGlobal() takes no time, so the grace starts at the first snapshot that finds the link
  // gone. That is kLater, not the moment of the last good snapshot.
  auto snapshot = mirror.takeSnapshot(kLater);
  EXPECT_TRUE(isRecording(*snapshot));
  EXPECT_EQ(readInputsRunning(*snapshot), (std::vector<bool>{true, false}));
  EXPECT_EQ(mirror.readNextExpiry(), kLater + kRelinkGrace);
  // Together with the next snapshot this fixes the edge: the capture still counts one nanosecond
  // before the expiry and no longer at the expiry itself.
  snapshot = mirror.takeSnapshot(kLater + kRelinkGrace - 1);
  EXPECT_TRUE(isRecording(*snapshot));
  snapshot = mirror.takeSnapshot(kLater + kRelinkGrace);
  EXPECT_FALSE(isRecording(*snapshot));
  EXPECT_EQ(readInputsRunning(*snapshot), (std::vector<bool>{false, false}));
  EXPECT_EQ(mirror.readNextExpiry(), std::nullopt);
}

// A pause, as pw-dump shows it: the node goes idle and its links "paused"; the links stay.
TEST(GraphMirror, StopsCountingAtOnceWhenPausedWithItsLinksKept) {
  const struct {
    const char* name;
    void (*pause)(GraphMirror&);
  } kCases[] = {
      {"link paused",
       [](GraphMirror& mirror) { link(mirror, kLink, kMic, kMicLeft, kNodeLeft, false); }},
      {"node idle", [](GraphMirror& mirror) { mirror.updateNodeState(kNode, NodeState::idle); }},
      {"node idle, then suspended",
       [](GraphMirror& mirror) {
         mirror.updateNodeState(kNode, NodeState::idle);
         mirror.updateNodeState(kNode, NodeState::suspended);
       }},
      {"both",
       [](GraphMirror& mirror) {
         mirror.updateNodeState(kNode, NodeState::idle);
         link(mirror, kLink, kMic, kMicLeft, kNodeLeft, false);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphMirror mirror = makeGraph();
    link(mirror, kLink, kMic, kMicLeft);
    ASSERT_TRUE(isRecording(*mirror.takeSnapshot(kStart)));
    // In each row the link stays in the graph, which tells a pause from a move, where the links go
    // first. A pause therefore ends the recording without any grace.
    c.pause(mirror);
    // Only one nanosecond later, far inside any grace, so a false result here can come only from
    // the pause.
    const auto snapshot = mirror.takeSnapshot(kStart + 1);
    EXPECT_FALSE(isRecording(*snapshot));
    EXPECT_EQ(readInputsRunning(*snapshot), (std::vector<bool>{false, false}));
    EXPECT_EQ(mirror.readNextExpiry(), std::nullopt);
    // Resumed, it counts again at once.
    mirror.updateNodeState(kNode, NodeState::running);
    // Sets the link active again, which the rows that paused it need; for the others it repeats
    // the present state.
    link(mirror, kLink, kMic, kMicLeft);
    EXPECT_TRUE(isRecording(*mirror.takeSnapshot(kStart + 2)));
  }
}

// A node that its client destroys while it runs, as the server tells it in one go: its links go
// "paused", it goes suspended without going idle, then its links, its ports and it go.
TEST(GraphMirror, HoldsACaptureDestroyedWhileItRunsForTheGrace) {
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft);
  ASSERT_TRUE(isRecording(*mirror.takeSnapshot(kStart)));
  link(mirror, kLink, kMic, kMicLeft, kNodeLeft, false);
  // Running straight to suspended, with no idle between, is what marks a destruction. The link has
  // just gone inactive, but no snapshot was taken since, so that alone has not settled the matter
  // as a pause.
  mirror.updateNodeState(kNode, NodeState::suspended);
  mirror.removeGlobal(kLink);
  mirror.removeGlobal(kNodeLeft);
  mirror.removeGlobal(kNode);
  const auto gone = mirror.takeSnapshot(kStart + 1);
  EXPECT_TRUE(isRecording(*gone));
  EXPECT_EQ(readInputsRunning(*gone), (std::vector<bool>{true, false}));
  // The grace counts from the snapshot that first sees the node gone, kStart + 1, and it is the
  // replacement grace because the node itself went and not just its link.
  EXPECT_EQ(mirror.readNextExpiry(), kStart + 1 + live::kReplacementGrace);
  EXPECT_FALSE(isRecording(*mirror.takeSnapshot(kStart + 1 + live::kReplacementGrace)));
}

// A client that pauses its capture and then closes it: the pause may reach the mirror as its
// links "paused" alone, the node's idle state left untold, and its end as in a destruction.
TEST(GraphMirror, StopsAtOnceWhenACaptureSeenPausedIsDestroyed) {
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft);
  ASSERT_TRUE(isRecording(*mirror.takeSnapshot(kStart)));
  link(mirror, kLink, kMic, kMicLeft, kNodeLeft, false);
  // This snapshot makes the difference from the test before: it sees the inactive link and ends
  // the recording. The suspension and removals that follow must not bring the capture back for a
  // grace.
  EXPECT_FALSE(isRecording(*mirror.takeSnapshot(kStart + 1)));
  mirror.updateNodeState(kNode, NodeState::suspended);
  mirror.removeGlobal(kLink);
  mirror.removeGlobal(kNode);
  const auto gone = mirror.takeSnapshot(kStart + 2);
  for (const auto& [id, process] : gone->processes) EXPECT_FALSE(process.isRunningInput);
  EXPECT_EQ(readInputsRunning(*gone), (std::vector<bool>{false, false}));
  EXPECT_EQ(mirror.readNextExpiry(), std::nullopt);
}

// A move as PipeWire 0.3.65 makes it (pw-metadata target.object): the links go, the node goes
// idle, new links come "init", then "paused", then "active", and the node runs again.
TEST(GraphMirror, AMoveBetweenSourcesWithinTheGraceNeverStopsTheRecording) {
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft);
  ASSERT_TRUE(isRecording(*mirror.takeSnapshot(kStart)));
  Nanoseconds now = kLater;
  // Each step takes its snapshot a fifth of the grace after the one before. The loss is seen at
  // the first step and the fourth comes three fifths later, so the whole move fits within one
  // grace.
  const auto step = [&](const char* name, std::vector<bool> expectedInputs) {
    SCOPED_TRACE(name);
    now += kRelinkGrace / 5;
    const auto snapshot = mirror.takeSnapshot(now);
    EXPECT_TRUE(isRecording(*snapshot));
    EXPECT_EQ(readInputsRunning(*snapshot), expectedInputs);
  };
  mirror.removeGlobal(kLink);
  step("unlinked", {true, false});
  // Going idle would end the recording if the link were still there. Here the link went first, so
  // this belongs to a move and the grace keeps running.
  mirror.updateNodeState(kNode, NodeState::idle);
  link(mirror, kLink, kAlt, kAltCapture, kNodeLeft, false);
  step("idle, new link init", {true, false});
  link(mirror, kLink, kAlt, kAltCapture, kNodeLeft, true);
  // The old source stays the running one until the node itself runs; an active link alone does not
  // switch devices.
  step("link active, node still idle", {true, false});
  mirror.updateNodeState(kNode, NodeState::running);
  step("running on the new source", {false, true});
  // The new capture has ended the grace, so no wake-up may be left over from the move.
  EXPECT_EQ(mirror.readNextExpiry(), std::nullopt);
}

// None of these stops leaves a grace behind. Without its client a capture has nobody to be counted
// for, even if its node went while running, and a node that was idle before it went had already
// stopped.
TEST(GraphMirror, StopsAtOnceWhenItsClientGoesOrItsNodeGoesAfterAPause) {
  const struct {
    const char* name;
    void (*stop)(GraphMirror&);
  } kCases[] = {
      {"client gone", [](GraphMirror& mirror) { mirror.removeGlobal(kClient); }},
      {"node gone with its client",
       [](GraphMirror& mirror) {
         mirror.removeGlobal(kLink);
         mirror.removeGlobal(kNode);
         mirror.removeGlobal(kClient);
       }},
      // Browsers pause a capture before they close it.
      {"node paused, then gone",
       [](GraphMirror& mirror) {
         mirror.updateNodeState(kNode, NodeState::idle);
         mirror.removeGlobal(kLink);
         mirror.removeGlobal(kNode);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphMirror mirror = makeGraph();
    link(mirror, kLink, kMic, kMicLeft);
    ASSERT_TRUE(mirror.takeSnapshot(kStart)->processes.begin()->second.isRunningInput);
    c.stop(mirror);
    const auto snapshot = mirror.takeSnapshot(kStart + 1);
    EXPECT_EQ(readInputsRunning(*snapshot), (std::vector<bool>{false, false}));
    // Covers both outcomes: in the first two rows the client is gone, in the last it stays listed
    // but must not record.
    for (const auto& [id, process] : snapshot->processes) EXPECT_FALSE(process.isRunningInput);
    EXPECT_EQ(mirror.readNextExpiry(), std::nullopt);
  }
}

// ALSA's pulse plugin makes its stream anew each time a program prepares the device, and some
// programs prepare twice as they start: the node goes while it runs, its client stays. It is held
// for the replacement grace; once a new capture of the client's is there (not linked yet), for
// the relink grace. A new node that is no capture (a playback stream) replaces nothing.
TEST(GraphMirror, KeepsTheClientOfACaptureThatGoesWhileItRunsForTheGraceOnly) {
  constexpr GlobalId kNewNode = 70;
  const struct {
    const char* name;
    const char* newNodeClass;  // none: no new node
    Nanoseconds grace;
  } kCases[] = {
      {"nothing replaces it", nullptr, live::kReplacementGrace},
      {"a new playback stream", "Stream/Output/Audio", live::kReplacementGrace},
      {"a new capture, not linked yet", "Stream/Input/Audio", kRelinkGrace},
      {"a new JACK node, not linked yet", "", kRelinkGrace},
  };
  for (const auto& c : kCases) {
    const struct {
      const char* name;
      Nanoseconds goneFor;
      // These moments are built inside the loop because they depend on the row's grace. Each gets
      // a fresh mirror, so the snapshots of one moment cannot use up the grace of another.
      bool isCounted;
    } kMoments[] = {
        {"just gone", 0, true},
        {"a nanosecond before the grace ends", c.grace - 1, true},
        {"when it ends", c.grace, false},
    };
    for (const auto& moment : kMoments) {
      SCOPED_TRACE(std::string(c.name) + ", " + moment.name);
      // The node alone names the application; the name must not change while it is held.
      GraphMirror mirror = makeGraph({{"media.class", "Stream/Input/Audio"},
                                      {"client.id", "54"},
                                      {"pipewire.snap.id", "snapped"}});
      link(mirror, kLink, kMic, kMicLeft);
      const auto before = mirror.takeSnapshot(kStart);
      // The node goes without having been idle or suspended, so its removal counts as a loss while
      // running and starts a grace.
      mirror.removeGlobal(kLink);
      mirror.removeGlobal(kNodeLeft);
      mirror.removeGlobal(kNode);
      if (c.newNodeClass != nullptr) {
        PropertyList properties = {{"client.id", "54"}};
        // An empty class stands for a JACK node, which has no media.class; it counts as a possible
        // capture, so the property is left out instead of being set to "".
        if (*c.newNodeClass != '\0') properties.push_back({"media.class", c.newNodeClass});
        // Added idle and unlinked. Its mere presence as a capture chooses the longer or shorter
        // wait; it records nothing yet.
        addNode(mirror, kNewNode, properties, false);
      }
      const auto gone = mirror.takeSnapshot(kStart + 1);
      // No change at all is reported, which includes the name: "snapped" came from the node that
      // has just gone and must be kept while that node is held.
      EXPECT_TRUE(live::listChanges(*before, *gone).empty());
      EXPECT_EQ(mirror.readNextExpiry(), kStart + 1 + c.grace);

      const auto later = mirror.takeSnapshot(kStart + 1 + moment.goneFor);
      ASSERT_EQ(later->processes.size(), 1u);
      const auto& process = later->processes.begin()->second;
      EXPECT_EQ(process.isRunningInput, moment.isCounted);
      // Named by the capture that went while it was held, then by what the client has.
      const bool hasNewCapture = c.grace == kRelinkGrace;
      // Once the hold ends, a row with a new capture is named afresh. The new node has no snap ID,
      // so the client's "org.example.App" applies. With no new capture there is nothing to name it
      // by, and "snapped" stays.
      EXPECT_EQ(process.bundleId,
                moment.isCounted || !hasNewCapture ? "snapped" : "org.example.App");
      EXPECT_EQ(readInputsRunning(*later), (std::vector<bool>{moment.isCounted, false}));
      EXPECT_EQ(mirror.readNextExpiry().has_value(), moment.isCounted);
    }
  }
}

TEST(GraphMirror, AReplacingCaptureWithinTheGraceChangesNothing) {
  constexpr GlobalId kNewNode = 70;
  constexpr GlobalId kNewPort = 71;
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft);
  const auto before = mirror.takeSnapshot(kStart);
  mirror.removeGlobal(kLink);
  mirror.removeGlobal(kNode);
  // The snapshot is not looked at, but taking it matters: it is where the mirror notices the loss
  // and starts the grace.
  mirror.takeSnapshot(kStart + 1);
  // The new node comes idle and unlinked, then links and runs.
  addNode(mirror, kNewNode, {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}}, false);
  addPort(mirror, kNewPort, kNewNode, false);
  EXPECT_TRUE(live::listChanges(*before, *mirror.takeSnapshot(kStart + 2)).empty());
  mirror.updateNodeState(kNewNode, NodeState::running);
  // Uses a new link ID, port and node, so the recording continues through objects that have
  // nothing in common with the old ones except the client and the source.
  link(mirror, kSecondLink, kMic, kMicLeft, kNewPort, true, kNewNode);
  EXPECT_TRUE(live::listChanges(*before, *mirror.takeSnapshot(kStart + 3)).empty());
  EXPECT_EQ(mirror.readNextExpiry(), std::nullopt) << "the node that went holds nothing now";
  // Twice the relink grace after the start, any hold on the old node would be over, so this
  // recording can come only from the new node's link.
  EXPECT_TRUE(isRecording(*mirror.takeSnapshot(kStart + 2 * kRelinkGrace)));
}

TEST(GraphMirror, ANewNodeUnderAReusedIdInheritsNoGrace) {
  GraphMirror mirror = makeGraph();
  link(mirror, kLink, kMic, kMicLeft);
  ASSERT_TRUE(isRecording(*mirror.takeSnapshot(kStart)));
  mirror.removeGlobal(kLink);
  // Starts a grace for the node, which the steps below must end. Without it there would be nothing
  // for the reused ID to inherit.
  mirror.takeSnapshot(kStart + 1);
  // Paused, then gone: its grace ends with it.
  mirror.updateNodeState(kNode, NodeState::idle);
  mirror.removeGlobal(kNode);
  // The new node runs but has no link. If it took over the old node's grace by its ID, the next
  // check would see a recording.
  addNode(mirror, kNode, {{"media.class", "Stream/Input/Audio"}, {"client.id", "54"}});
  EXPECT_FALSE(isRecording(*mirror.takeSnapshot(kStart + 2)));
}

TEST(GraphMirror, LeavesItsOwnClientOut) {
  GraphMirror mirror = makeGraph();
  mirror.updateClientProperties(90, {{{"application.process.binary", "audio-input-monitor"}}},
                                kAppeared);
  // The monitor's client was added like any other and is left out only from this call on;
  // otherwise the snapshot would list two processes.
  mirror.setOwnClient(90);
  link(mirror, kLink, kMic, kMicLeft);
  const auto snapshot = mirror.takeSnapshot(kStart);
  ASSERT_EQ(snapshot->processes.size(), 1u);
  EXPECT_EQ(snapshot->processes.begin()->second.bundleId, "org.example.App");
}

// The kind of identifier ranks first: portal ID, snap ID, application ID, then program name.
// Within a kind the client comes before its node. So a node's snap ID beats the client's
// application ID, while of two application IDs the client's is taken. A value that is unreadable
// or too long still holds its place and does not give way to the node's.
TEST(GraphMirror, TakesTheMostTrustedIdentifierFromTheClientBeforeItsNodes) {
  const struct {
    const char* name;
    PropertyList client;
    PropertyList node;
    std::string expected;
  } kCases[] = {
      {"portal id wins",
       {{"pipewire.access.portal.app_id", "org.portal.App"}, {"application.id", "org.id"}},
       {},
       "org.portal.App"},
      {"snap id before application id",
       {{"application.id", "org.id"}},
       {{"pipewire.snap.id", "snapped"}},
       "snapped"},
      {"client's id before the node's",
       {{"application.id", "org.client"}},
       {{"application.id", "org.node"}},
       "org.client"},
      {"a JACK node's id before the client's binary",
       {{"application.process.binary", "jackrec"}},
       {{"application.id", "org.jack"}},
       "org.jack"},
      {"binary last",
       {{"application.process.binary", "pw-cat"}, {"application.name", "pw-record"}},
       {},
       "pw-cat"},
      {"none", {{"application.name", "Name only"}}, {}, ""},
      {"bytes that are not text stay present",
       {{"application.id", "\xff\xfe"}},
       {{"application.id", "org.node"}},
       "\xff\xfe"},
      {"a value too long to be an identifier stays present, cut to tell so",
       {{"application.id", kOverlong}},
       {{"application.id", "org.node"}},
       std::string(kOverlong.substr(0, kMaxBundleIdBytes + 1))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PropertyList node = c.node;
    node.push_back({"client.id", "54"});
    GraphMirror mirror = makeGraph(node);
    // Removes the client that makeGraph() added, so that its "org.example.App" cannot mix with the
    // row's properties. The node stays and finds the new client by the same ID.
    mirror.removeGlobal(kClient);
    mirror.updateClientProperties(kClient, c.client, kAppeared);
    link(mirror, kLink, kMic, kMicLeft);
    const auto snapshot = mirror.takeSnapshot(kStart);
    ASSERT_EQ(snapshot->processes.size(), 1u);
    // Holds in the "none" row too: a client without any identifier is still shown as recording,
    // with an empty one.
    EXPECT_TRUE(snapshot->processes.begin()->second.isRunningInput);
    EXPECT_EQ(snapshot->processes.begin()->second.bundleId, c.expected);
  }
}

// The namer is told the pid the server took from a client's socket only where the server's pids
// are the monitor's: its own client's is its own pid. A client that never records is never named.
TEST(GraphMirror, HandsTheNamerTheServersPidWhereItSharesTheMonitorsPidNamespace) {
  const struct {
    const char* name;
    const char* ownConnectedPid;  // null: the own client is not known yet
    const char* expected;
  } kCases[] = {
      {"the own client's pid is the monitor's", kOwnPid, "1234"},
      {"the own client's pid is another namespace's", "7", ""},
      {"the own client not known yet", nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A namer of its own, so that the requests counted below come from this mirror only.
    testing::DeclaredNamer counted;
    GraphMirror mirror(counted, kOwnPid);
    addNode(mirror, kMic, {{"media.class", "Audio/Source/Virtual"}});
    addPort(mirror, kMicLeft, kMic, true, true);
    if (c.ownConnectedPid != nullptr) {
      mirror.updateClientProperties(90, {{{"pipewire.sec.pid", c.ownConnectedPid}}}, kAppeared);
      mirror.setOwnClient(90);
    }
    // A client without a capture. It has a pid the namer could use, but must not cause a request.
    mirror.updateClientProperties(kClient + 1, {{{"pipewire.sec.pid", "99"}}}, kAppeared);
    mirror.updateClientProperties(kClient,
                                  {{{"application.process.binary", "pw-cat"},
                                    {"application.process.id", "1234"},
                                    {"pipewire.sec.pid", "1234"}}},
                                  kAppeared);
    // Repeats the client's properties five nanoseconds later. The check on appearedAt below
    // expects the first time, so an update must not make a client look newer than it is.
    mirror.updateClientProperties(kClient,
                                  {{{"application.process.binary", "pw-cat"},
                                    {"application.process.id", "1234"},
                                    {"pipewire.sec.pid", "1234"}}},
                                  kAppeared + 5);
    addNode(mirror, kNode, {{"client.id", "54"}, {"application.id", "org.node.App"}});
    addPort(mirror, kNodeLeft, kNode, false);
    link(mirror, kLink, kMic, kMicLeft);
    mirror.takeSnapshot(kStart);
    // The second snapshot finds the same recording client; the single request shows that the name
    // is kept and not asked for again.
    mirror.takeSnapshot(kStart + 1);
    ASSERT_EQ(counted.requests.size(), 1u) << "once, and for the recording client only";
    const naming::ClientFacts& facts = counted.requests.front();
    EXPECT_TRUE(facts.isNative);
    // Empty unless the server reports the monitor's own pid for the monitor's client. With "7" in
    // place of "4000" the server counts in another namespace, where 1234 may be a different
    // process.
    EXPECT_EQ(facts.connectedProcessId, c.expected);
    // The two parts come from different objects: the node supplies the ID, and the client, which
    // has none, supplies the program.
    EXPECT_EQ(facts.declared, (naming::DeclaredIdentity{.id = "org.node.App", .binary = "pw-cat"}));
    EXPECT_EQ(facts.declaredProcessId, "1234");
    EXPECT_EQ(facts.appearedAt, kAppeared);
  }
}

TEST(GraphMirror, KeepsObjectIdsWhileObjectsLastAndNeverReusesThem) {
  GraphMirror mirror = makeGraph();
  const auto before = mirror.takeSnapshot(kStart);
  // Updating a known client or node must leave its snapshot ID as it was, or each change of
  // properties would look like one process leaving and another arriving.
  mirror.updateClientProperties(kClient, {{{"application.id", "org.example.App"}}}, kAppeared);
  addNode(mirror, kMic, {{"media.class", "Audio/Source/Virtual"}});
  const auto updated = mirror.takeSnapshot(kStart);
  EXPECT_EQ(updated->processes.begin()->first, before->processes.begin()->first);
  EXPECT_EQ(updated->devices.begin()->first, before->devices.begin()->first);
  mirror.removeGlobal(kClient);
  mirror.updateClientProperties(kClient, {{{"application.id", "org.example.App"}}}, kAppeared);
  const auto reused = mirror.takeSnapshot(kStart);
  // The server reused the number 54, and the properties are the same, yet this is a new client.
  // The mirror therefore has to hand out IDs of its own and cannot derive them from the server's.
  EXPECT_NE(reused->processes.begin()->first, before->processes.begin()->first);
}

}  // namespace
}  // namespace aim::pipewire
