/*
 * Answers property calls from maps of scripted devices and processes, and reports changes by
 * submitting listener calls to their queues. A size or data call looks for an injected failure
 * first, then tries the property as a list, then as a scalar. Devices and processes draw their IDs
 * from one counter, so an ID names at most one of them. The order vectors give list replies a
 * stable order that the hashed maps lack, so both must gain and lose an ID together.
 */
#include "audio/simulated_service.h"

#include <algorithm>
#include <cstring>

namespace aim {

namespace {

constexpr AudioObjectPropertyAddress globalAddress(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Streams get IDs of their own, derived from their device's.
constexpr AudioObjectID inputStreamOf(AudioObjectID device) { return device * 2 + 0x10000; }
// Device 5 gets 0x1000A for its input stream and 0x1000B for its output: doubling leaves room for
// the pair, so neighbouring devices don't collide.
constexpr AudioObjectID outputStreamOf(AudioObjectID device) { return device * 2 + 0x10001; }

}  // namespace

AudioObjectID SimulatedAudioService::addDevice(Device device) {
  const AudioObjectID id = nextId++;
  devices.emplace(id, device);
  deviceOrder.push_back(id);
  // Announced after the map and the order vector are updated, so a listener that reads the list
  // finds the new device.
  announce(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  return id;
}

void SimulatedAudioService::removeDevice(AudioObjectID device) {
  if (devices.erase(device) == 0) return;
  std::erase(deviceOrder, device);
  // Listeners on the device itself go without a last call; those on the system object stay
  // registered and hear of the shorter list.
  dropRegistrationsOf(device);
  announce(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void SimulatedAudioService::setDeviceRunning(AudioObjectID device, std::uint32_t running) {
  auto found = devices.find(device);
  // Setting the value already held is no change: 1 after 0 is announced, 1 after 1 is silent.
  if (found == devices.end() || found->second.running == running) return;
  found->second.running = running;
  announce(device, kAudioDevicePropertyDeviceIsRunningSomewhere);
}

AudioObjectID SimulatedAudioService::addProcess(Process process) {
  const AudioObjectID id = nextId++;
  processes.emplace(id, std::move(process));
  processOrder.push_back(id);
  announce(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return id;
}

void SimulatedAudioService::removeProcess(AudioObjectID process) {
  if (processes.erase(process) == 0) return;
  std::erase(processOrder, process);
  dropRegistrationsOf(process);
  announce(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void SimulatedAudioService::setProcessRunningInput(AudioObjectID process,
                                                   std::uint32_t runningInput) {
  auto found = processes.find(process);
  if (found == processes.end() || found->second.runningInput == runningInput) return;
  found->second.runningInput = runningInput;
  announce(process, kAudioProcessPropertyIsRunningInput);
}

void SimulatedAudioService::setProcessBundleId(AudioObjectID process,
                                               std::optional<std::string> bundleId) {
  auto found = processes.find(process);
  // Absent equals absent but differs from an empty string, so a switch between those two is
  // announced.
  if (found == processes.end() || found->second.bundleId == bundleId) return;
  found->second.bundleId = std::move(bundleId);
  announce(process, kAudioProcessPropertyBundleID);
}

void SimulatedAudioService::failCalls(Call call, AudioObjectID object, std::uint32_t selector,
                                      OSStatus status) {
  // Taking a failure back erases its entry instead of storing 0, so the map is empty again once
  // nothing is injected, which readInjectedFailure checks first.
  if (status == kAudioHardwareNoError) {
    failures.erase({call, object, selector});
  } else {
    failures[{call, object, selector}] = status;
  }
}

void SimulatedAudioService::shrinkAfterSizeQuery(AudioObjectID object, std::uint32_t selector,
                                                 std::size_t count) {
  // A second request before the size query replaces the first count; the two are not added up.
  pendingShrinks[{object, selector}] = count;
}

std::size_t SimulatedAudioService::countRegistrations(
    AudioObjectID object, const AudioObjectPropertyAddress& address,
    const AudioObjectPropertyListenerBlock& listener) const {
  return std::count_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
    return r.object == object && r.address == address && r.listener == listener;
  });
}

OSStatus SimulatedAudioService::getPropertyDataSize(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address,
                                                    std::uint32_t, const void*,
                                                    std::uint32_t& size) {
  ++propertyCalls;
  if (const OSStatus failure = readInjectedFailure(Call::getSize, object, address.mSelector)) {
    return failure;
  }
  std::vector<AudioObjectID> list;
  const OSStatus status = readList(object, address, list);
  if (status == kAudioHardwareNoError) {
    size = static_cast<std::uint32_t>(list.size() * sizeof(AudioObjectID));
  } else if (const std::uint32_t scalarSize = readScalarSize(object, address);
             status == kAudioHardwareUnknownPropertyError && scalarSize > 0) {
    size = scalarSize;
  } else {
    return status;
  }
  // The size is already stored, so the caller leaves with the old length. With 5 devices and a
  // count of 2, size says 20 bytes, and a data call with that capacity then writes 12. Erasing the
  // entry makes the shrink happen once.
  if (const auto shrink = pendingShrinks.find({object, address.mSelector});
      shrink != pendingShrinks.end()) {
    const std::size_t count = shrink->second;
    pendingShrinks.erase(shrink);
    auto& order = address.mSelector == kAudioHardwarePropertyDevices ? deviceOrder : processOrder;
    for (std::size_t i = 0; i < count && !order.empty(); ++i) {
      const AudioObjectID last = order.back();
      order.pop_back();
      // An ID lives in one of the two maps, so the erase on the other finds nothing and does no
      // harm.
      devices.erase(last);
      processes.erase(last);
      dropRegistrationsOf(last);
    }
    announce(object, address.mSelector);
  }
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioService::getPropertyData(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::uint32_t, const void*, std::uint32_t& size,
                                                void* data) {
  ++propertyCalls;
  if (const OSStatus failure = readInjectedFailure(Call::getData, object, address.mSelector)) {
    return failure;
  }
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  std::vector<AudioObjectID> list;
  const OSStatus status = readList(object, address, list);
  if (status == kAudioHardwareNoError) {
    // A buffer too small for the list still succeeds with the IDs that fit, whereas a scalar must
    // fit whole.
    copyObjectIds(list, size, data);
    return kAudioHardwareNoError;
  }
  const std::uint32_t scalarSize = readScalarSize(object, address);
  // readList knows lists alone, so a scalar also arrives here as an unknown property, told apart
  // by its non-zero size. Other statuses, such as a bad object, go back unchanged.
  if (status != kAudioHardwareUnknownPropertyError || scalarSize == 0) return status;
  if (size < scalarSize) return kAudioHardwareBadPropertySizeError;
  if (address.mSelector == kAudioProcessPropertyBundleID) {
    const auto& bundleId = processes.at(object).bundleId;
    const AudioStringRef reference = bundleId ? createAudioString(*bundleId) : nullptr;
    std::memcpy(data, &reference, sizeof(reference));
  } else {
    // The lookups can't miss: readScalarSize gave a non-zero size for this selector after finding
    // the object in the map that is read here.
    const std::uint32_t value = address.mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere
                                    ? devices.at(object).running
                                    : processes.at(object).runningInput;
    std::memcpy(data, &value, sizeof(value));
  }
  size = scalarSize;
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioService::addPropertyListenerBlock(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  if (const OSStatus failure = readInjectedFailure(Call::addListener, object, address.mSelector)) {
    return failure;
  }
  if (!hasObject(object)) return kAudioHardwareBadObjectError;
  // Tests the pointer and then the function inside it, because announce's tasks call through both
  // without checking.
  if (!listener || !*listener) return kAudioHardwareIllegalOperationError;
  // A registration that could never fire would hide a mistake of the caller's.
  std::vector<AudioObjectID> list;
  if (readList(object, address, list) != kAudioHardwareNoError &&
      readScalarSize(object, address) == 0) {
    return kAudioHardwareUnknownPropertyError;
  }
  // Duplicates are kept: a listener registered twice runs twice per change and needs two removals.
  // The queue is held by address, so it must outlive the registration.
  registrations.push_back({object, address, &queue, listener});
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioService::removePropertyListenerBlock(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  if (const OSStatus failure =
          readInjectedFailure(Call::removeListener, object, address.mSelector)) {
    return failure;
  }
  // Removing an object already dropped its registrations, so a later attempt to remove one ends
  // here with a bad object status.
  if (!hasObject(object)) return kAudioHardwareBadObjectError;
  const auto found =
      std::find_if(registrations.begin(), registrations.end(), [&](const Registration& r) {
        // The queue must match too, unlike in countRegistrations; of several equal registrations,
        // the first one goes.
        return r.object == object && r.address == address && r.queue == &queue &&
               r.listener == listener;
      });
  if (found == registrations.end()) return kAudioHardwareIllegalOperationError;
  registrations.erase(found);
  return kAudioHardwareNoError;
}

OSStatus SimulatedAudioService::readList(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         std::vector<AudioObjectID>& list) const {
  if (!hasObject(object)) return kAudioHardwareBadObjectError;
  if (object == kAudioObjectSystemObject) {
    if (address == globalAddress(kAudioHardwarePropertyDevices)) {
      list = deviceOrder;
      return kAudioHardwareNoError;
    }
    if (address == globalAddress(kAudioHardwarePropertyProcessObjectList)) {
      list = processOrder;
      return kAudioHardwareNoError;
    }
  } else if (const auto device = devices.find(object);
             device != devices.end() && address.mSelector == kAudioDevicePropertyStreams &&
             address.mElement == kAudioObjectPropertyElementMain) {
    // The global scope covers both directions: a device with input and output lists two streams
    // there and one in the input scope. Without a matching stream the list is empty, yet the call
    // succeeds.
    const bool isGlobal = address.mScope == kAudioObjectPropertyScopeGlobal;
    if (device->second.hasInput && (isGlobal || address.mScope == kAudioObjectPropertyScopeInput)) {
      list.push_back(inputStreamOf(object));
    }
    if (device->second.hasOutput &&
        (isGlobal || address.mScope == kAudioObjectPropertyScopeOutput)) {
      list.push_back(outputStreamOf(object));
    }
    return kAudioHardwareNoError;
  }
  return kAudioHardwareUnknownPropertyError;
}

std::uint32_t SimulatedAudioService::readScalarSize(
    AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  // The whole address is compared, so the same selector asked for in the input scope counts as
  // unknown and gives 0.
  if (devices.contains(object) &&
      address == globalAddress(kAudioDevicePropertyDeviceIsRunningSomewhere)) {
    return sizeof(std::uint32_t);
  }
  if (processes.contains(object)) {
    if (address == globalAddress(kAudioProcessPropertyIsRunningInput)) {
      return sizeof(std::uint32_t);
    }
    if (address == globalAddress(kAudioProcessPropertyBundleID)) return sizeof(AudioStringRef);
  }
  return 0;
}

OSStatus SimulatedAudioService::readInjectedFailure(Call call, AudioObjectID object,
                                                    std::uint32_t selector) const {
  if (failures.empty()) return kAudioHardwareNoError;
  // The key holds no scope or element, so a failure applies to the selector in all of them until
  // it is taken back.
  const auto found = failures.find({call, object, selector});
  return found == failures.end() ? kAudioHardwareNoError : found->second;
}

bool SimulatedAudioService::hasObject(AudioObjectID object) const {
  return object == kAudioObjectSystemObject || devices.contains(object) ||
         processes.contains(object);
}

void SimulatedAudioService::announce(AudioObjectID object, std::uint32_t selector) {
  for (const Registration& r : registrations) {
    if (r.object != object || r.address.mSelector != selector) continue;
    // The task takes copies of the listener and the address, because the registration may be gone
    // by the time the queue runs it. A change submitted before a removal can therefore still reach
    // the removed listener.
    r.queue->submit([listener = r.listener, address = r.address] { (*listener)(1, &address); });
  }
}

void SimulatedAudioService::dropRegistrationsOf(AudioObjectID object) {
  std::erase_if(registrations, [object](const Registration& r) { return r.object == object; });
}

}  // namespace aim
