// What the live audio service answers from: an immutable snapshot of a sound server's devices
// and processes, the changes between two snapshots that listeners must hear about, and the object
// IDs that every live backend hands out. Free of any sound-server library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/service.h"

namespace aim::live {

// What the service answers from: devices and processes by ID, in ID order.
// Threading: immutable once built, so any thread may read it.
struct ServerSnapshot {
  struct Device {
    bool isInput = false;
    bool isRunning = false;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Process {
    bool isRunningInput = false;
    std::string bundleId;  // empty when the process has none
    friend bool operator==(const Process&, const Process&) = default;
  };
  std::map<AudioObjectID, Device> devices;
  std::map<AudioObjectID, Process> processes;

  // Stores the byte size of a property's value, as AudioService::getPropertyDataSize does.
  OSStatus readSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    std::uint32_t& size) const;
  // Copies a property's value, as AudioService::getPropertyData does.
  OSStatus readData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    std::uint32_t& size, void* data) const;
  // Returns whether the object exists and has the property (as a listener target).
  OSStatus checkListenable(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

 private:
  // Returns whether the object exists and the address has a scope and element it answers for.
  OSStatus checkAddress(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
};

// One property of one object that differs between two snapshots.
struct PropertyChange {
  AudioObjectID object = 0;
  std::uint32_t selector = 0;
  friend bool operator==(const PropertyChange&, const PropertyChange&) = default;
};

// Lists what a listener must hear about when the service moves from before to after: the
// device list, the running state of devices that existed before, and the process list, which
// also changes when any process's input state or identifier does.
std::vector<PropertyChange> listChanges(const ServerSnapshot& before, const ServerSnapshot& after);

// Allocates an object ID; IDs start above the system object and are never handed out twice in
// the life of the process, whichever backend asks. Threading: any thread.
AudioObjectID allocateObjectId();

}  // namespace aim::live
