// The PipeWire graph as the live audio service sees it: a mutable mirror of the server's nodes,
// ports, links and clients, fed with their properties and states, and the immutable snapshots
// of devices and processes taken from it. Holds every rule of what counts as recording, and is
// kept free of libpipewire so that those rules can be tested without a server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "audio/live/identity.h"
#include "audio/live/relink_grace.h"
#include "audio/live/snapshot.h"
#include "audio/naming/namer.h"
#include "frame/work_queue.h"

namespace aim::pipewire {

using live::ServerSnapshot;

// A registry ID: unique among the objects present, but handed out again after its object goes.
using GlobalId = std::uint32_t;

// One property as the server holds it: its value's bytes, unchecked.
struct Property {
  std::string_view key;
  std::string_view value;
};
using Properties = std::span<const Property>;

// Where a link goes: from an output port of one node to an input port of another.
struct LinkEnds {
  GlobalId outputNode = 0;
  GlobalId outputPort = 0;
  GlobalId inputNode = 0;
  GlobalId inputPort = 0;
};

// A node's state as the server reports it. A stream's node goes idle when its client pauses it
// (or while it is moved), and suspended when it is destroyed or left idle for a while; the
// server may skip telling a state that the next one follows at once.
enum class NodeState { other, suspended, idle, running };

// The mirror of one connection's view of the graph, updated from its registry and info events.
// Properties come whole (an info event's properties replace the last ones); states come alone.
// Threading: used by one thread at a time (the connection's loop thread).
class GraphMirror {
 public:
  // The namer names each client that records, once (again only when what it declares changes);
  // ownProcessId is the monitor's pid, which its own client's pipewire.sec.pid matches only where
  // the monitor shares the server's pid namespace.
  GraphMirror(naming::ApplicationNamer& namer, std::string ownProcessId)
      : namer(namer), ownProcessId(std::move(ownProcessId)) {}

  void updateNodeProperties(GlobalId id, Properties properties);
  void updateNodeState(GlobalId id, NodeState state);
  void updatePort(GlobalId id, Properties properties);
  // Active: the link's state is ACTIVE (not init, negotiating, allocating, paused or in error).
  void updateLink(GlobalId id, const LinkEnds& ends, bool isActive);
  // seenAt: now on CLOCK_BOOTTIME; a client's first update is when it appeared.
  void updateClientProperties(GlobalId id, Properties properties, Nanoseconds seenAt);
  // Forgets the object with this ID, whatever its kind: registry IDs are shared by all kinds. A
  // capture that goes while it runs, its client staying, may be replaced by a new one (ALSA's
  // pulse plugin makes its stream anew each time a program prepares the device): its client keeps
  // counting on its devices for the replacement grace, and once a new capture of the client's is
  // there, for the relink grace, unless another capture of the client's counts.
  void removeGlobal(GlobalId id);
  // Leaves the client with this ID out of the processes: the service's own connection.
  void setOwnClient(GlobalId id) { ownClient = id; }

  // Builds the snapshot of the state at now; a capture that is being moved (the links it
  // recorded through are gone) still counts on the devices it last recorded from, for the relink
  // grace. A capture paused, its links still there, stops counting at once.
  std::shared_ptr<const ServerSnapshot> takeSnapshot(Nanoseconds now);
  // Returns when the earliest relink grace now running ends: the moment to take another snapshot.
  std::optional<Nanoseconds> readNextExpiry() const { return grace.readNextExpiry(); }

 private:
  enum class DeviceKind { none, input, output };
  struct Node {
    AudioObjectID deviceId = 0;   // allocated once the node is known as a device
    std::uint32_t streamKey = 0;  // this node's key in the relink grace, never reused
    DeviceKind device = DeviceKind::none;
    bool isPlumbing = false;
    bool isLevelMeter = false;
    // A capture stream's class, or none (a JACK client's): what may replace a capture that went.
    bool isCaptureClass = false;
    bool isRunning = false;
    // Idle since it last ran: paused by its client (or moved). A node that is destroyed while it
    // runs goes from running straight to suspended.
    bool hasPaused = false;
    std::optional<GlobalId> client;
    live::Identity identity{};
  };
  struct Port {
    GlobalId node = 0;
    bool isOutput = false;
    bool isMonitor = false;
  };
  struct Link {
    LinkEnds ends;
    bool isActive = false;
    std::uint64_t key = 0;  // never reused, unlike the link's registry ID
  };
  struct Client {
    AudioObjectID id = 0;
    live::Identity identity{};
    Nanoseconds appearedAt = 0;
    live::ClientName name;
  };
  // The input devices (by node ID) that a capture records from.
  using Sources = std::set<GlobalId>;

  Node& findOrAddNode(GlobalId id);
  // Returns whether the node is one whose captures count: an application's, not a device, not
  // plumbing, not a level meter, and not this service's own.
  bool mayCapture(const Node& node) const;

  std::map<GlobalId, Node> nodes;
  std::map<GlobalId, Port> ports;
  std::map<GlobalId, Link> links;
  std::map<GlobalId, Client> clients;
  std::optional<GlobalId> ownClient;
  naming::ApplicationNamer& namer;
  const std::string ownProcessId;
  std::uint32_t nextStreamKey = 0;
  std::uint64_t nextLinkKey = 0;
  live::RelinkGrace<Sources> grace;
  // By stream key: the links each counted capture last recorded through, so that a pause (its
  // links still there, only no longer active) can be told from a move (its links gone).
  std::map<std::uint32_t, std::set<std::uint64_t>> countedLinks;
};

}  // namespace aim::pipewire
