// The sound server's state as the live audio service sees it: a mutable mirror of the server's
// sinks, sources, clients and recording streams, and the immutable snapshots taken from it that
// answer property reads. Kept free of libpulse so that its rules can be tested without a server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/live/identity.h"
#include "audio/live/relink_grace.h"
#include "audio/live/snapshot.h"
#include "audio/naming/namer.h"
#include "audio/service.h"

namespace aim::pulse {

using live::ServerSnapshot;

// The server's index space: one per kind of object (a sink and a source may share an index).
using ServerIndex = std::uint32_t;

using live::Identity;

// What the server says of a recording stream (a source output).
struct RecordingState {
  // The client that owns it; none for streams the server makes itself (loopback, echo-cancel).
  std::optional<ServerIndex> client;
  // The source it records from; none while it is being moved, or before it is linked.
  std::optional<ServerIndex> source;
  bool isCorked = false;
  bool isLevelMeter = false;
  Identity identity{};
};

// The mirror of one connection's view of the server, updated from its replies and events.
//
// A source counts as running exactly while a stream that counts as recording is on it: uncorked,
// owned by a client, linked to it, not a level meter. The server's own state of a source also
// says running for level meters and for streams the server itself makes, which would leave a
// device running with no application recording from it.
// Threading: used by one thread at a time (the main-loop thread).
class ServerMirror {
 public:
  // The namer names each client that records, once (again only when what it declares changes).
  explicit ServerMirror(naming::ApplicationNamer& namer) : namer(namer) {}

  void updateSink(ServerIndex index, bool isRunning);
  void updateSource(ServerIndex index, bool isMonitor);
  // seenAt: now on CLOCK_BOOTTIME; a client's first update is when it appeared.
  void updateClient(ServerIndex index, Identity identity, Nanoseconds seenAt);
  // A stream that reads corked in an update that moves it to another source, or unlinks it, is
  // being moved rather than paused, until it reads uncorked.
  void updateRecording(ServerIndex index, RecordingState state);
  // Notes that the server announced a change of the stream whose new state is yet to be read.
  void expectRecordingUpdate(ServerIndex index);
  void removeSink(ServerIndex index) { sinks.erase(index); }
  void removeSource(ServerIndex index) { sources.erase(index); }
  void removeClient(ServerIndex index) { clients.erase(index); }
  // A stream that goes while it records, its client staying, may be replaced by a new one (ALSA's
  // pulse plugin makes its stream anew each time a program prepares the device): its client
  // keeps counting on its source for the replacement grace, and once a new stream of the
  // client's is there, for the relink grace, until that one records. One corked first, or whose
  // last announced change is still unread (most likely the cork of a client that pauses before it
  // closes), stops at once.
  void removeRecording(ServerIndex index);
  // Leaves the client with this index out of the processes: the service's own connection.
  void setOwnClient(ServerIndex index) { ownClient = index; }

  // Builds the snapshot of the state at now (on the clock readNextExpiry answers on). A stream
  // that is being moved still counts on the source it had for a short grace: a move reaches the
  // mirror as an unlink and a link in two events, and on PipeWire's pulse server the stream also
  // reads corked in the update that moves it (it is paused while it is relinked), until the next.
  // A stream corked without a move stops counting at once. A stream that went while it recorded
  // counts for the replacement grace (the relink grace once a new stream of its client's is
  // there), for as long as its client stays and has no other stream that counts.
  std::shared_ptr<const ServerSnapshot> takeSnapshot(Nanoseconds now);
  // Returns when a grace now running ends: the next snapshot is due then.
  std::optional<Nanoseconds> readNextExpiry() const { return relinkGrace.readNextExpiry(); }

 private:
  template <typename State>
  struct Entry {
    AudioObjectID id = 0;
    State state;
  };
  struct SinkState {
    bool isRunning = false;
  };
  struct SourceState {
    bool isMonitor = false;
  };
  struct ClientState {
    Identity identity;
    Nanoseconds appearedAt = 0;
    live::ClientName name;
  };
  struct RecordingEntry {
    RecordingState state;
    // The stream's key in the relink grace: unlike the server's index (which PipeWire's pulse
    // server hands out again), never reused.
    std::uint32_t key = 0;
    // Corked since an update that changed its source: being moved, not paused.
    bool isMoving = false;
    // Changes announced and not read yet.
    int unreadUpdates = 0;
  };

  // Returns the input device (a source that is not a monitor) the stream records from at now,
  // or nothing when it does not count as recording.
  std::optional<ServerIndex> readRecordedSource(const RecordingEntry& recording, Nanoseconds now);
  // Returns the source as an input device: a source that is known and is not a monitor.
  std::optional<ServerIndex> readInputSource(std::optional<ServerIndex> source) const;

  std::map<ServerIndex, Entry<SinkState>> sinks;
  std::map<ServerIndex, Entry<SourceState>> sources;
  std::map<ServerIndex, Entry<ClientState>> clients;
  std::map<ServerIndex, RecordingEntry> recordings;
  std::optional<ServerIndex> ownClient;
  naming::ApplicationNamer& namer;
  std::uint32_t nextKey = 0;
  live::RelinkGrace<ServerIndex> relinkGrace;
};

}  // namespace aim::pulse
