// The live audio service: answers the monitor's property reads from a snapshot of the sound
// server it serves, in memory, and tells listeners what changed once the change is readable.
//
// It finds the server by itself. It tries the backends it is given, serves whichever server's
// audio answers (PipeWire natively, or PulseAudio through libpulse; see chooseServer), reports
// the server's loss as an empty system and connects again, and while no server answers it
// watches (with inotify) for a server's socket to appear, so that a server that starts is found
// at once and attempts between can be rare. Until a server is chosen it is an empty system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/live/connection.h"
#include "audio/service.h"

namespace aim::live {

// One way to a sound server.
struct Backend {
  // Loads what connecting needs (the client library); false when it is missing, for good.
  std::function<bool()> load;
  // Starts a connection that reports to owner; null when the attempt failed at once.
  std::function<std::unique_ptr<Connection>(ConnectionOwner&)> connect;
  // The socket a server listens on, when it is a local file: its appearance means a server.
  std::optional<std::string> socketPath;
  // Whether a server may answer now, from the files the library would connect to: an attempt is
  // made only then. Absent: always (the library may find a server some other way).
  std::function<bool()> mayAnswer;
};

struct Backends {
  std::optional<Backend> pipeWire;
  std::optional<Backend> pulse;
};

// Threading: every member may be called from any thread except from inside a listener of this
// service while it is being destroyed; listeners run on the queue they were registered with.
// The service's own thread decides, connects and watches; each connection has its own.
class LiveAudioService final : public AudioService {
 public:
  // Starts the service's thread and the first attempts; never starts a server.
  explicit LiveAudioService(Backends backends);
  // Disconnects and stops every thread; no listener is called once it returns.
  ~LiveAudioService() override;
  LiveAudioService(const LiveAudioService&) = delete;
  LiveAudioService& operator=(const LiveAudioService&) = delete;

  // The first read waits for the start to settle: a first picture, or word that none is coming
  // soon (see Engine::readSnapshot).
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
  class Engine;
  std::unique_ptr<Engine> engine;
};

}  // namespace aim::live
