#include "audio/pipewire/graph_mirror.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace aim::pipewire {
namespace {

// Device classes, matched whole: an "Audio/Source/Internal" or any other "*/Internal" class is
// the session manager's plumbing (ALSA splits, Bluetooth loopbacks), not a device. A null sink
// made with one of these classes is a device of that kind.
constexpr std::string_view kInputDeviceClasses[] = {"Audio/Source", "Audio/Source/Virtual",
                                                    "Audio/Duplex"};
constexpr std::string_view kOutputDeviceClasses[] = {"Audio/Sink", "Audio/Sink/Virtual"};
constexpr std::string_view kInternalClassSuffix = "/Internal";
// A recording stream's class, whichever protocol made it ("Stream/Input/Audio").
constexpr std::string_view kCaptureStreamClass = "Stream/Input";

std::optional<std::string_view> findValue(Properties properties, std::string_view key) {
  for (const Property& property : properties) {
    if (property.key == key) return property.value;
  }
  return std::nullopt;
}

// As PipeWire reads a boolean property: "true" or "1" (pw-dump shows either as true).
bool readFlag(Properties properties, std::string_view key) {
  const std::optional<std::string_view> value = findValue(properties, key);
  return value == "true" || value == "1";
}

std::optional<GlobalId> readId(Properties properties, std::string_view key) {
  const std::optional<std::string_view> value = findValue(properties, key);
  if (!value.has_value()) return std::nullopt;
  GlobalId id = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), id);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return id;
}

live::Identity readIdentity(Properties properties) {
  live::Identity identity;
  for (const live::IdentityProperty& property : live::kIdentityProperties) {
    identity.*property.field =
        live::clipIdentityValue(findValue(properties, property.key).value_or(""));
  }
  return identity;
}

template <std::size_t count>
bool isOneOf(std::string_view mediaClass, const std::string_view (&classes)[count]) {
  for (const std::string_view candidate : classes) {
    if (mediaClass == candidate) return true;
  }
  return false;
}

}  // namespace

GraphMirror::Node& GraphMirror::findOrAddNode(GlobalId id) {
  auto [entry, added] = nodes.try_emplace(id);
  if (added) entry->second.streamKey = nextStreamKey++;
  return entry->second;
}

void GraphMirror::updateNodeProperties(GlobalId id, Properties properties) {
  Node& node = findOrAddNode(id);
  const std::string_view mediaClass = findValue(properties, "media.class").value_or("");
  node.device = isOneOf(mediaClass, kInputDeviceClasses)    ? DeviceKind::input
                : isOneOf(mediaClass, kOutputDeviceClasses) ? DeviceKind::output
                                                            : DeviceKind::none;
  if (node.device != DeviceKind::none && node.deviceId == 0) {
    node.deviceId = live::allocateObjectId();
  }
  // Nodes that modules make (loopback, echo-cancel, filter chains, combine) are node.virtual,
  // whichever client loaded them: pw-loopback's two streams are its client's, and virtual.
  node.isPlumbing =
      readFlag(properties, "node.virtual") || mediaClass.ends_with(kInternalClassSuffix);
  // A peak-detecting stream (volume meters, visualisers) gets stream.monitor = true.
  node.isLevelMeter = readFlag(properties, "stream.monitor");
  // A JACK client's node has no media class, and may capture as much as play.
  node.isCaptureClass = mediaClass.empty() || mediaClass.starts_with(kCaptureStreamClass);
  node.client = readId(properties, "client.id");
  node.identity = readIdentity(properties);
}

void GraphMirror::updateNodeState(GlobalId id, NodeState state) {
  Node& node = findOrAddNode(id);
  node.isRunning = state == NodeState::running;
  if (state == NodeState::running || state == NodeState::idle) node.hasPaused = !node.isRunning;
}

void GraphMirror::updatePort(GlobalId id, Properties properties) {
  ports[id] = {.node = readId(properties, "node.id").value_or(0),
               .isOutput = findValue(properties, "port.direction") == "out",
               .isMonitor = readFlag(properties, "port.monitor")};
}

void GraphMirror::updateLink(GlobalId id, const LinkEnds& ends, bool isActive) {
  auto [entry, added] = links.try_emplace(id);
  if (added) entry->second.key = nextLinkKey++;
  entry->second.ends = ends;
  entry->second.isActive = isActive;
}

void GraphMirror::updateClientProperties(GlobalId id, Properties properties, Nanoseconds seenAt) {
  auto [entry, added] = clients.try_emplace(id);
  if (added) {
    entry->second.id = live::allocateObjectId();
    entry->second.appearedAt = seenAt;
  }
  entry->second.identity = readIdentity(properties);
}

void GraphMirror::removeGlobal(GlobalId id) {
  if (const auto found = nodes.find(id); found != nodes.end()) {
    const Node& node = found->second;
    // Recording to the end: perhaps replaced by a new capture of its client's. One paused first
    // stops at once: whether it counted in the last snapshot is up to the grace, and a node that
    // went idle since is paused, whatever came between.
    if (mayCapture(node) && !node.hasPaused)
      grace.depart(node.streamKey, *node.client, node.identity, nextStreamKey);
    nodes.erase(found);
  }
  ports.erase(id);
  links.erase(id);
  clients.erase(id);
}

bool GraphMirror::mayCapture(const Node& node) const {
  return node.device == DeviceKind::none && !node.isPlumbing && !node.isLevelMeter &&
         node.client.has_value() && node.client != ownClient && clients.contains(*node.client);
}

std::shared_ptr<const ServerSnapshot> GraphMirror::takeSnapshot(Nanoseconds now) {
  auto snapshot = std::make_shared<ServerSnapshot>();
  // An input device's output ports carry what it captures, except the monitor ports that replay
  // a duplex device's playback side. A null sink given a source or duplex class flags every
  // output port "port.monitor" (named capture_FL, ...), having no others: then they all capture.
  std::set<GlobalId> hasUnflaggedOutputs;
  for (const auto& [id, port] : ports) {
    if (port.isOutput && !port.isMonitor) hasUnflaggedOutputs.insert(port.node);
  }
  const auto isCapturePort = [&](GlobalId portId, GlobalId deviceId) {
    const auto port = ports.find(portId);
    if (port == ports.end() || port->second.node != deviceId || !port->second.isOutput) {
      return false;
    }
    return !port->second.isMonitor || !hasUnflaggedOutputs.contains(deviceId);
  };
  const auto isInputDevice = [&](GlobalId id) {
    const auto node = nodes.find(id);
    return node != nodes.end() && node->second.device == DeviceKind::input;
  };
  // Captures are found by their links, whatever the node's class: a JACK client's node (through
  // PipeWire's JACK library) has no media.class (client.api "jack", media.category "Duplex"),
  // and its properties carry what PIPEWIRE_PROPS gave it. A sink's monitor ports never count: a
  // sink is not an input device, whatever the stream that records it says of itself
  // (stream.capture.sink).
  std::map<GlobalId, Sources> linkedSources;
  std::map<GlobalId, std::set<std::uint64_t>> activeLinks;
  std::set<std::uint64_t> presentLinks;
  for (const auto& [id, link] : links) {
    presentLinks.insert(link.key);
    const LinkEnds& ends = link.ends;
    if (link.isActive && isInputDevice(ends.outputNode) &&
        isCapturePort(ends.outputPort, ends.outputNode)) {
      linkedSources[ends.inputNode].insert(ends.outputNode);
      activeLinks[ends.inputNode].insert(link.key);
    }
  }

  // A paused stream's links go "paused" and its node idle (the server may leave the latter
  // untold when the node goes on at once). A move goes through the same states, but its links are
  // destroyed first (new ones come "init", the node goes idle, the links "paused", then
  // "active", then the node runs). So a capture that stops while every link it recorded through
  // is still there is paused, and stops counting at once; one whose links went keeps counting on
  // its last devices for the relink grace. A node that its client destroys while it runs also
  // has its links "paused" first, but the server sends that, and the removal of the links and
  // the node, in one go, which no snapshot falls between.
  std::set<GlobalId> recordingClients;
  std::set<GlobalId> runningInputs;
  std::map<std::uint32_t, std::set<std::uint64_t>> nextCountedLinks;
  // Each client's newest capture, recording or not yet (a new stream records once the session
  // manager has linked it).
  std::map<GlobalId, std::uint32_t> newestCaptures;
  for (const auto& [id, node] : nodes) {
    if (!mayCapture(node)) continue;
    if (node.isCaptureClass) {
      std::uint32_t& newest = newestCaptures[*node.client];
      newest = std::max(newest, node.streamKey);
    }
    std::optional<Sources> linked;
    const auto found = linkedSources.find(id);
    if (node.isRunning && found != linkedSources.end()) linked = found->second;
    const auto lastLinks = countedLinks.find(node.streamKey);
    const bool isPaused =
        !linked.has_value() && lastLinks != countedLinks.end() &&
        std::all_of(lastLinks->second.begin(), lastLinks->second.end(),
                    [&](std::uint64_t key) { return presentLinks.contains(key); });
    if (isPaused) continue;
    const std::optional<Sources> counted = grace.resolve(node.streamKey, linked, now);
    if (!counted.has_value()) continue;
    nextCountedLinks[node.streamKey] = linked.has_value() ? activeLinks[id] : lastLinks->second;
    for (const GlobalId device : *counted) {
      if (!isInputDevice(device)) continue;
      runningInputs.insert(device);
      recordingClients.insert(*node.client);
    }
  }
  countedLinks = std::move(nextCountedLinks);
  // A capture that went stands in for its client only while nothing else of the client counts.
  const auto departures = grace.resolveDepartures(
      now, [&](GlobalId client) { return clients.contains(client); }, recordingClients,
      newestCaptures);
  for (const auto& departure : departures) {
    for (const GlobalId device : departure.link) {
      if (!isInputDevice(device)) continue;
      runningInputs.insert(device);
      recordingClients.insert(departure.client);
    }
  }
  grace.endPass();

  for (const auto& [id, node] : nodes) {
    if (node.device == DeviceKind::none) continue;
    // An input device runs only for a capture that counts: level meters and module plumbing run
    // it too, and its own node state says so. A sink runs as its node state says.
    const bool isInput = node.device == DeviceKind::input;
    snapshot->devices[node.deviceId] = {
        .isInput = isInput, .isRunning = isInput ? runningInputs.contains(id) : node.isRunning};
  }
  std::map<GlobalId, std::vector<const live::Identity*>> nodeIdentities;
  for (const auto& [id, node] : nodes) {
    if (node.client.has_value()) nodeIdentities[*node.client].push_back(&node.identity);
  }
  // Clients with a capture stream (recording or not, a level meter too) are named, and only
  // they: the names of the others (players, the service's own connection, the session manager)
  // are never read.
  std::set<GlobalId> capturingClients;
  for (const auto& [id, node] : nodes) {
    if (node.client.has_value() && node.device == DeviceKind::none && node.isCaptureClass) {
      capturingClients.insert(*node.client);
    }
  }
  // The application keeps the name its capture gave it for the grace.
  for (const auto& departure : departures) {
    nodeIdentities[departure.client].push_back(&departure.identity);
  }
  // The server's pids are the monitor's only where its own client's is its own pid.
  const auto own = ownClient.has_value() ? clients.find(*ownClient) : clients.end();
  const bool isPidShared =
      own != clients.end() && own->second.identity.connectedProcessId == ownProcessId;
  for (auto& [id, client] : clients) {
    if (id == ownClient) continue;
    const bool isRecording = recordingClients.contains(id);
    if (isRecording || capturingClients.contains(id)) {
      const auto identities = nodeIdentities.find(id);
      naming::ClientFacts facts = live::readDeclaredFacts(
          client.identity, identities == nodeIdentities.end()
                               ? std::span<const live::Identity* const>()
                               : std::span<const live::Identity* const>(identities->second));
      facts.isNative = true;
      if (isPidShared) facts.connectedProcessId = client.identity.connectedProcessId;
      facts.appearedAt = client.appearedAt;
      client.name.read(namer, facts);
    }
    snapshot->processes[client.id] = {.isRunningInput = isRecording,
                                      .bundleId = client.name.readLast()};
  }
  return snapshot;
}

}  // namespace aim::pipewire
