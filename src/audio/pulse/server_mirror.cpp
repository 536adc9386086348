#include "audio/pulse/server_mirror.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace aim::pulse {
namespace {}  // namespace

void ServerMirror::updateSink(ServerIndex index, bool isRunning) {
  auto [entry, added] = sinks.try_emplace(index);
  if (added) entry->second.id = live::allocateObjectId();
  entry->second.state.isRunning = isRunning;
}

void ServerMirror::updateSource(ServerIndex index, const SourceState& state) {
  auto [entry, added] = sources.try_emplace(index);
  if (added) entry->second.id = live::allocateObjectId();
  entry->second.state = state;
}

void ServerMirror::updateClient(ServerIndex index, Identity identity) {
  auto [entry, added] = clients.try_emplace(index);
  if (added) entry->second.id = live::allocateObjectId();
  entry->second.state = std::move(identity);
}

void ServerMirror::updateRecording(ServerIndex index, RecordingState state) {
  recordings.insert_or_assign(index, std::move(state));
}

bool ServerMirror::isRecording(const RecordingState& recording) const {
  if (recording.isCorked || recording.isLevelMeter) return false;
  const auto source = sources.find(recording.source);
  return source != sources.end() && !source->second.state.isMonitor;
}

std::shared_ptr<const ServerSnapshot> ServerMirror::takeSnapshot() const {
  auto snapshot = std::make_shared<ServerSnapshot>();
  for (const auto& [index, sink] : sinks) {
    snapshot->devices[sink.id] = {.isInput = false, .isRunning = sink.state.isRunning};
  }
  for (const auto& [index, source] : sources) {
    if (source.state.isMonitor) continue;
    snapshot->devices[source.id] = {.isInput = true, .isRunning = source.state.isRunning};
  }
  std::map<ServerIndex, std::vector<const RecordingState*>> streamsByClient;
  for (const auto& [index, recording] : recordings) {
    streamsByClient[recording.client].push_back(&recording);
  }
  static const std::vector<const RecordingState*> kNoStreams;
  for (const auto& [index, client] : clients) {
    if (index == ownClient) continue;
    const auto found = streamsByClient.find(index);
    const auto& streams = found == streamsByClient.end() ? kNoStreams : found->second;
    ServerSnapshot::Process& process = snapshot->processes[client.id];
    for (const RecordingState* stream : streams) {
      process.isRunningInput = process.isRunningInput || isRecording(*stream);
    }
    std::vector<const Identity*> streamIdentities;
    for (const RecordingState* stream : streams) streamIdentities.push_back(&stream->identity);
    process.bundleId = live::chooseBundleId(client.state, streamIdentities);
  }
  return snapshot;
}

}  // namespace aim::pulse
