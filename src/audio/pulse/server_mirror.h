// The sound server's state as the live audio service sees it: a mutable mirror of the server's
// sinks, sources, clients and recording streams, and the immutable snapshots taken from it that
// answer property reads. Kept free of libpulse so that its rules can be tested without a server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/live/identity.h"
#include "audio/live/snapshot.h"
#include "audio/service.h"

namespace aim::pulse {

using live::ServerSnapshot;

// The server's index space: one per kind of object (a sink and a source may share an index).
using ServerIndex = std::uint32_t;

using live::Identity;

struct SourceState {
  bool isMonitor = false;
  bool isRunning = false;
};

struct RecordingState {
  ServerIndex client = 0;
  ServerIndex source = 0;
  bool isCorked = false;
  bool isLevelMeter = false;
  Identity identity{};
};

// The mirror of one connection's view of the server, updated from its replies and events.
// Threading: used by one thread at a time (the main-loop thread).
class ServerMirror {
 public:
  void updateSink(ServerIndex index, bool isRunning);
  void updateSource(ServerIndex index, const SourceState& state);
  void updateClient(ServerIndex index, Identity identity);
  void updateRecording(ServerIndex index, RecordingState state);
  void removeSink(ServerIndex index) { sinks.erase(index); }
  void removeSource(ServerIndex index) { sources.erase(index); }
  void removeClient(ServerIndex index) { clients.erase(index); }
  void removeRecording(ServerIndex index) { recordings.erase(index); }
  // Leaves the client with this index out of the processes: the service's own connection.
  void setOwnClient(ServerIndex index) { ownClient = index; }

  // Builds the snapshot of the present state.
  std::shared_ptr<const ServerSnapshot> takeSnapshot() const;

 private:
  template <typename State>
  struct Entry {
    AudioObjectID id = 0;
    State state;
  };
  struct SinkState {
    bool isRunning = false;
  };

  bool isRecording(const RecordingState& recording) const;

  std::map<ServerIndex, Entry<SinkState>> sinks;
  std::map<ServerIndex, Entry<SourceState>> sources;
  std::map<ServerIndex, Entry<Identity>> clients;
  std::map<ServerIndex, RecordingState> recordings;
  ServerIndex ownClient = ~ServerIndex{0};
};

}  // namespace aim::pulse
