#include "audio/pulse/server_mirror.h"

#include <set>
#include <span>

namespace aim::pulse {

void ServerMirror::updateSink(ServerIndex index, bool isRunning) {
  auto [entry, added] = sinks.try_emplace(index);
  if (added) entry->second.id = live::allocateObjectId();
  entry->second.state.isRunning = isRunning;
}

void ServerMirror::updateSource(ServerIndex index, bool isMonitor) {
  auto [entry, added] = sources.try_emplace(index);
  if (added) entry->second.id = live::allocateObjectId();
  entry->second.state.isMonitor = isMonitor;
}

void ServerMirror::updateClient(ServerIndex index, Identity identity) {
  auto [entry, added] = clients.try_emplace(index);
  if (added) entry->second.id = live::allocateObjectId();
  entry->second.state = std::move(identity);
}

void ServerMirror::updateRecording(ServerIndex index, RecordingState state) {
  const auto [entry, added] = recordings.try_emplace(index);
  RecordingEntry& recording = entry->second;
  const bool isRelinked = !added && state.source != recording.state.source;
  recording.isMoving = state.isCorked && (isRelinked || recording.isMoving);
  recording.state = std::move(state);
}

std::optional<ServerIndex> ServerMirror::readRecordedSource(ServerIndex index,
                                                            const RecordingEntry& entry,
                                                            Nanoseconds now) {
  const RecordingState& recording = entry.state;
  // A stream counts only for a client that is listed, so that a running source always has a
  // process that records from it.
  if ((recording.isCorked && !entry.isMoving) || recording.isLevelMeter ||
      !recording.client.has_value() || !clients.contains(*recording.client)) {
    return std::nullopt;
  }
  // While it is moved, the stream has no source that it records from yet.
  const auto source =
      relinkGrace.resolve(index, entry.isMoving ? std::nullopt : recording.source, now);
  if (!source.has_value()) return std::nullopt;
  const auto found = sources.find(*source);
  if (found == sources.end() || found->second.state.isMonitor) return std::nullopt;
  return source;
}

std::shared_ptr<const ServerSnapshot> ServerMirror::takeSnapshot(Nanoseconds now) {
  std::set<ServerIndex> runningSources;
  std::set<ServerIndex> recordingClients;
  std::map<ServerIndex, std::vector<const Identity*>> streamIdentities;
  for (const auto& [index, entry] : recordings) {
    const std::optional<ServerIndex> client = entry.state.client;
    if (!client.has_value()) continue;
    streamIdentities[*client].push_back(&entry.state.identity);
    if (const auto source = readRecordedSource(index, entry, now)) {
      runningSources.insert(*source);
      recordingClients.insert(*client);
    }
  }
  relinkGrace.endPass();

  auto snapshot = std::make_shared<ServerSnapshot>();
  for (const auto& [index, sink] : sinks) {
    snapshot->devices[sink.id] = {.isInput = false, .isRunning = sink.state.isRunning};
  }
  for (const auto& [index, source] : sources) {
    if (source.state.isMonitor) continue;
    snapshot->devices[source.id] = {.isInput = true, .isRunning = runningSources.contains(index)};
  }
  for (const auto& [index, client] : clients) {
    if (index == ownClient) continue;
    const auto identities = streamIdentities.find(index);
    snapshot->processes[client.id] = {
        .isRunningInput = recordingClients.contains(index),
        .bundleId = live::chooseBundleId(client.state, identities == streamIdentities.end()
                                                           ? std::span<const Identity* const>()
                                                           : identities->second)};
  }
  return snapshot;
}

}  // namespace aim::pulse
