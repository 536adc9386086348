// The live audio service: mirrors a PulseAudio-protocol sound server (PulseAudio, or PipeWire
// through pipewire-pulse) through libpulse, so the monitor's logic runs on it unchanged.
//
// Objects: the system object lists every sink and every source that is not a monitor as
// devices, and the server's clients (without this service's own connection) as processes.
// Reads are answered from the last consistent snapshot of the server, in memory; the
// connection, its reconnection and the snapshot live on a libpulse main-loop thread of their
// own, which never runs the monitor's logic. While no server is reachable, that thread watches
// (with inotify) for the server's socket to appear, so that a server that starts is found at once
// and the reconnect backoff can be slow; once connected, nothing is watched.
#pragma once

#include <memory>

#include "audio/service.h"

namespace aim {

// Threading: every member may be called from any thread except from inside a listener of this
// service while it is being destroyed; listeners run on the queue they were registered with.
class PulseAudioService final : public AudioService {
 public:
  // Starts the main-loop thread and the first connection attempt; never starts a server.
  PulseAudioService();
  // Disconnects and stops the main-loop thread; no listener is called once it returns.
  ~PulseAudioService() override;
  PulseAudioService(const PulseAudioService&) = delete;
  PulseAudioService& operator=(const PulseAudioService&) = delete;

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                           void* data) override;
  OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    WorkQueue& queue,
                                    const AudioObjectPropertyListenerBlock& listener) override;
  OSStatus removePropertyListenerBlock(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address, WorkQueue& queue,
                                       const AudioObjectPropertyListenerBlock& listener) override;

 private:
  class Connection;
  std::unique_ptr<Connection> connection;
};

}  // namespace aim
