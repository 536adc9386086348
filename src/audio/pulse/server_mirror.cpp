#include "audio/pulse/server_mirror.h"

#include <algorithm>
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

void ServerMirror::updateClient(ServerIndex index, Identity identity, Nanoseconds seenAt) {
  auto [entry, added] = clients.try_emplace(index);
  if (added) {
    entry->second.id = live::allocateObjectId();
    entry->second.state.appearedAt = seenAt;
  }
  entry->second.state.identity = std::move(identity);
}

void ServerMirror::updateRecording(ServerIndex index, RecordingState state) {
  const auto [entry, added] = recordings.try_emplace(index);
  RecordingEntry& recording = entry->second;
  if (added) recording.key = nextKey++;
  const bool isRelinked = !added && state.source != recording.state.source;
  recording.isMoving = state.isCorked && (isRelinked || recording.isMoving);
  recording.unreadUpdates = std::max(0, recording.unreadUpdates - 1);
  recording.state = std::move(state);
}

void ServerMirror::expectRecordingUpdate(ServerIndex index) {
  if (const auto found = recordings.find(index); found != recordings.end()) {
    ++found->second.unreadUpdates;
  }
}

void ServerMirror::removeRecording(ServerIndex index) {
  const auto found = recordings.find(index);
  if (found == recordings.end()) return;
  const RecordingEntry& entry = found->second;
  const RecordingState& state = entry.state;
  const bool isRecording =
      (!state.isCorked || entry.isMoving) && !state.isLevelMeter && state.client.has_value();
  if (isRecording && entry.unreadUpdates == 0) {
    relinkGrace.depart(entry.key, *state.client, state.identity, nextKey);
  }
  recordings.erase(found);
}

std::optional<ServerIndex> ServerMirror::readInputSource(std::optional<ServerIndex> source) const {
  if (!source.has_value()) return std::nullopt;
  const auto found = sources.find(*source);
  if (found == sources.end() || found->second.state.isMonitor) return std::nullopt;
  return source;
}

std::optional<ServerIndex> ServerMirror::readRecordedSource(const RecordingEntry& entry,
                                                            Nanoseconds now) {
  const RecordingState& recording = entry.state;
  // A stream counts only for a client that is listed, so that a running source always has a
  // process that records from it.
  if ((recording.isCorked && !entry.isMoving) || recording.isLevelMeter ||
      !recording.client.has_value() || !clients.contains(*recording.client)) {
    return std::nullopt;
  }
  // While it is moved, the stream has no source that it records from yet.
  return readInputSource(
      relinkGrace.resolve(entry.key, entry.isMoving ? std::nullopt : recording.source, now));
}

std::shared_ptr<const ServerSnapshot> ServerMirror::takeSnapshot(Nanoseconds now) {
  std::set<ServerIndex> runningSources;
  std::set<ServerIndex> recordingClients;
  std::map<ServerIndex, std::vector<const Identity*>> streamIdentities;
  // Each client's newest stream that may record, counting or not yet (a new stream on PipeWire's
  // pulse server reads unlinked and corked until it is linked).
  std::map<ServerIndex, std::uint32_t> newestStreams;
  for (const auto& [index, entry] : recordings) {
    const std::optional<ServerIndex> client = entry.state.client;
    if (!client.has_value()) continue;
    streamIdentities[*client].push_back(&entry.state.identity);
    if (!entry.state.isLevelMeter) {
      std::uint32_t& newest = newestStreams[*client];
      newest = std::max(newest, entry.key);
    }
    if (const auto source = readRecordedSource(entry, now)) {
      runningSources.insert(*source);
      recordingClients.insert(*client);
    }
  }
  // A stream that went stands in for its client only while nothing else of the client counts.
  const auto departures = relinkGrace.resolveDepartures(
      now, [&](ServerIndex client) { return clients.contains(client); }, recordingClients,
      newestStreams);
  for (const auto& departure : departures) {
    if (!readInputSource(departure.link).has_value()) continue;
    runningSources.insert(departure.link);
    recordingClients.insert(departure.client);
  }
  // Its identifier stays with it: the application must not change its name for the grace.
  for (const auto& departure : departures) {
    streamIdentities[departure.client].push_back(&departure.identity);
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
  for (auto& [index, client] : clients) {
    if (index == ownClient) continue;
    ClientState& state = client.state;
    const bool isRecording = recordingClients.contains(index);
    // Only a client with a recording stream (counting or not yet) is named: the names of the
    // others (players, the service's own connection, the session's daemons) are never read.
    const auto identities = streamIdentities.find(index);
    if (identities != streamIdentities.end()) {
      naming::ClientFacts facts = live::readDeclaredFacts(state.identity, identities->second);
      facts.appearedAt = state.appearedAt;
      state.name.read(namer, facts);
    }
    snapshot->processes[client.id] = {.isRunningInput = isRecording,
                                      .bundleId = state.name.readLast()};
  }
  return snapshot;
}

}  // namespace aim::pulse
