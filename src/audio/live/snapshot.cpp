/*
 * Answers property queries from one snapshot and works out what changed between two. Size and data
 * queries share one address check, then branch on the kind of object and on the selector. Both
 * recognise the same selectors, and must stay in step: listener checks rest on the size query
 * alone, so a property known only to the data query could be read but not listened to.
 */
#include "audio/live/snapshot.h"

#include <atomic>
#include <cstring>

namespace aim::live {
namespace {

// A device stands for its single stream in whichever direction it has one.
constexpr std::uint32_t kStreamsPerDevice = 1;

// Each test excludes just the opposite direction, so the global scope counts as input and as
// output.
bool hasInputScope(std::uint32_t scope) { return scope != kAudioObjectPropertyScopeOutput; }
bool hasOutputScope(std::uint32_t scope) { return scope != kAudioObjectPropertyScopeInput; }

// An input device has 1 stream in the global and input scopes and 0 in the output scope. Zero is a
// valid answer: the caller then reports an empty list, not an error.
std::uint32_t countStreams(const ServerSnapshot::Device& device, std::uint32_t scope) {
  const bool counts = device.isInput ? hasInputScope(scope) : hasOutputScope(scope);
  return counts ? kStreamsPerDevice : 0;
}

// A map iterates in ascending key order, so the lists of two snapshots are equal exactly when they
// hold the same IDs. listChanges() relies on this.
template <typename Map>
std::vector<AudioObjectID> listIds(const Map& objects) {
  std::vector<AudioObjectID> ids;
  ids.reserve(objects.size());
  for (const auto& entry : objects) ids.push_back(entry.first);
  return ids;
}

// On entry size is the room in data, on success the bytes written. When the room is too small,
// both are left untouched. A larger buffer is accepted, and memcpy asks no alignment of data.
OSStatus copyScalar(std::uint32_t value, std::uint32_t& size, void* data) {
  if (size < sizeof(value)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(data, &value, sizeof(value));
  size = sizeof(value);
  return kAudioHardwareNoError;
}

}  // namespace

AudioObjectID allocateObjectId() {
  // Relaxed order is enough: the atomic addition alone makes each ID unique, and no other memory
  // is published through the counter.
  static std::atomic<AudioObjectID> next{kAudioObjectSystemObject + 1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

OSStatus ServerSnapshot::checkAddress(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address) const {
  // The object is checked before the address, so an ID that has gone gives a bad-object error
  // whatever scope or element was asked for.
  if (object != kAudioObjectSystemObject && !devices.contains(object) &&
      !processes.contains(object)) {
    return kAudioHardwareBadObjectError;
  }
  // Only streams come in scopes of their own; every property has the main element alone.
  const std::uint32_t scope = address.mScope;
  // The running state of a device asked for in the input scope is refused here, though the device
  // exists. The stream selector passes for any object, and the selector branches of the callers
  // then refuse it for a process.
  const bool hasScope =
      scope == kAudioObjectPropertyScopeGlobal ||
      (address.mSelector == kAudioDevicePropertyStreams &&
       (scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput));
  if (!hasScope || address.mElement != kAudioObjectPropertyElementMain) {
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

OSStatus ServerSnapshot::readSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t& size) const {
  // Any nonzero status ends the query, which relies on kAudioHardwareNoError being zero.
  if (const OSStatus status = checkAddress(object, address)) return status;
  const std::uint32_t selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyDevices) {
      size = std::uint32_t(devices.size() * sizeof(AudioObjectID));
    } else if (selector == kAudioHardwarePropertyProcessObjectList) {
      size = std::uint32_t(processes.size() * sizeof(AudioObjectID));
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  if (const auto device = devices.find(object); device != devices.end()) {
    if (selector == kAudioDevicePropertyStreams) {
      size = countStreams(device->second, address.mScope) * sizeof(AudioObjectID);
    } else if (selector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
      size = sizeof(std::uint32_t);
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  if (processes.contains(object)) {
    if (selector == kAudioProcessPropertyIsRunningInput) {
      size = sizeof(std::uint32_t);
    } else if (selector == kAudioProcessPropertyBundleID) {
      size = sizeof(AudioStringRef);
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus ServerSnapshot::readData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t& size, void* data) const {
  if (const OSStatus status = checkAddress(object, address)) return status;
  const std::uint32_t selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyDevices) {
      copyObjectIds(listIds(devices), size, data);
    } else if (selector == kAudioHardwarePropertyProcessObjectList) {
      copyObjectIds(listIds(processes), size, data);
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  if (const auto device = devices.find(object); device != devices.end()) {
    // The parentheses in the vector's construction matter: they give count copies of the ID, so
    // none for the wrong direction. Braces would give two elements, the count and the ID.
    if (selector == kAudioDevicePropertyStreams) {
      // The device's own ID stands for its one stream.
      copyObjectIds(
          std::vector<AudioObjectID>(countStreams(device->second, address.mScope), object), size,
          data);
      return kAudioHardwareNoError;
    }
    if (selector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
      return copyScalar(device->second.isRunning ? 1 : 0, size, data);
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (const auto process = processes.find(object); process != processes.end()) {
    if (selector == kAudioProcessPropertyIsRunningInput) {
      return copyScalar(process->second.isRunningInput ? 1 : 0, size, data);
    }
    if (selector == kAudioProcessPropertyBundleID) {
      // The room is checked before the string is created, so a call that fails here creates none.
      if (size < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
      const std::string& bundleId = process->second.bundleId;
      // A process without an identifier succeeds with a null reference, so callers must test the
      // value as well as the status.
      const AudioStringRef string = bundleId.empty() ? nullptr : createAudioString(bundleId);
      std::memcpy(data, &string, sizeof(string));
      size = sizeof(string);
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus ServerSnapshot::checkListenable(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address) const {
  // Every readable property can be listened to; its size tells whether it exists.
  std::uint32_t size = 0;
  return readSize(object, address, size);
}

std::vector<PropertyChange> listChanges(const ServerSnapshot& before, const ServerSnapshot& after) {
  std::vector<PropertyChange> changes;
  if (listIds(before.devices) != listIds(after.devices)) {
    changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
  }
  // A device that vanished counts as stopped: it is reported if it was running and not if it was
  // idle. A device that is new in after is not visited, even when already running, and shows only
  // through the device list.
  for (const auto& [id, device] : before.devices) {
    const auto now = after.devices.find(id);
    const bool isRunning = now != after.devices.end() && now->second.isRunning;
    if (device.isRunning != isRunning) {
      changes.push_back({id, kAudioDevicePropertyDeviceIsRunningSomewhere});
    }
  }
  bool processesChanged = listIds(before.processes) != listIds(after.processes);
  std::vector<PropertyChange> processChanges;
  for (const auto& [id, process] : before.processes) {
    const auto now = after.processes.find(id);
    // Unlike a device, a process that vanished gets no change of its own: the process list entry
    // stands for it.
    if (now == after.processes.end()) continue;
    if (process.isRunningInput != now->second.isRunningInput) {
      processChanges.push_back({id, kAudioProcessPropertyIsRunningInput});
    }
    if (process.bundleId != now->second.bundleId) {
      processChanges.push_back({id, kAudioProcessPropertyBundleID});
    }
  }
  // Changes of single processes are gathered apart so that the list entry comes once and ahead of
  // them. If process 70 starts input and nothing else differs, the result is the system object's
  // process list, then the input state of 70.
  processesChanged = processesChanged || !processChanges.empty();
  if (processesChanged) {
    changes.push_back({kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList});
  }
  changes.insert(changes.end(), processChanges.begin(), processChanges.end());
  return changes;
}

}  // namespace aim::live
