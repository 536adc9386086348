// An in-memory audio service that tests script: a system object with devices and client
// processes, failures injected on any call, and change notifications delivered on the queue
// each listener was registered with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "audio/service.h"

namespace aim {

// Threading: single-threaded; the test and the queue it steps share one thread.
class SimulatedAudioService final : public AudioService {
 public:
  struct Device {
    bool hasInput = true;
    bool hasOutput = false;
    std::uint32_t running = 0;
  };
  struct Process {
    std::uint32_t runningInput = 0;
    // Absent: the service answers with no string at all.
    std::optional<std::string> bundleId;
  };
  enum class Call { getSize, getData, addListener, removeListener };
  struct Registration {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    WorkQueue* queue;
    AudioObjectPropertyListenerBlock listener;
  };

  // Each change below that alters a value announces it to that property's listeners.
  AudioObjectID addDevice(Device device);
  void removeDevice(AudioObjectID device);
  void setDeviceRunning(AudioObjectID device, std::uint32_t running);
  AudioObjectID addProcess(Process process);
  void removeProcess(AudioObjectID process);
  void setProcessRunningInput(AudioObjectID process, std::uint32_t runningInput);
  void setProcessBundleId(AudioObjectID process, std::optional<std::string> bundleId);

  // Makes every later call of that kind on the object for the selector answer status; a
  // status of 0 takes the failure back.
  void failCalls(Call call, AudioObjectID object, std::uint32_t selector, OSStatus status);
  // Right after the next size query of the object's list property, removes the last count
  // entries of that list, as if they vanished before the data is read.
  void shrinkAfterSizeQuery(AudioObjectID object, std::uint32_t selector, std::size_t count);

  const std::vector<Registration>& readRegistrations() const { return registrations; }
  // Returns how many registrations match the object, address and listener (on any queue).
  std::size_t countRegistrations(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 const AudioObjectPropertyListenerBlock& listener) const;
  // Returns how many property calls (size and data) were made so far.
  std::uint64_t countPropertyCalls() const { return propertyCalls; }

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
  // Returns the items of a list property, or the status of a property that is no list.
  OSStatus readList(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    std::vector<AudioObjectID>& list) const;
  // Returns the byte size of a property that is no list, or 0 for an unknown one.
  std::uint32_t readScalarSize(AudioObjectID object,
                               const AudioObjectPropertyAddress& address) const;
  OSStatus readInjectedFailure(Call call, AudioObjectID object, std::uint32_t selector) const;
  bool hasObject(AudioObjectID object) const;
  void announce(AudioObjectID object, std::uint32_t selector);
  void dropRegistrationsOf(AudioObjectID object);

  AudioObjectID nextId = kAudioObjectSystemObject + 1;
  std::vector<AudioObjectID> deviceOrder;
  std::vector<AudioObjectID> processOrder;
  // Hashed, so that a read costs the same however many objects there are.
  std::unordered_map<AudioObjectID, Device> devices;
  std::unordered_map<AudioObjectID, Process> processes;
  std::map<std::tuple<Call, AudioObjectID, std::uint32_t>, OSStatus> failures;
  std::map<std::pair<AudioObjectID, std::uint32_t>, std::size_t> pendingShrinks;
  std::vector<Registration> registrations;
  std::uint64_t propertyCalls = 0;
};

}  // namespace aim
