// Queries over the audio service: which devices exist, which can record, whether any of
// those runs, and which applications record right now. Every answer is read fresh; a failed
// call becomes an empty list, false or absent where it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/service.h"
#include "frame/report.h"

namespace aim {

constexpr AudioObjectID systemObject = kAudioObjectSystemObject;

// The longest application identifier the monitor writes: no bundle identifier, desktop
// application ID, Flatpak ID or executable name is longer, so a longer value names no application
// (and would only make every line that carries it long).
constexpr std::size_t kMaxBundleIdBytes = 255;

// Returns the address of the selector in the scope, element main.
constexpr AudioObjectPropertyAddress propertyAddress(
    std::uint32_t selector, std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Reads a fixed-size global property into a buffer holding initial; absent on failure.
template <typename Value>
std::optional<Value> readValue(AudioService& service, AudioObjectID object, std::uint32_t selector,
                               Value initial) {
  const auto address = propertyAddress(selector);
  std::uint32_t size = sizeof(Value);
  Value value = initial;
  if (service.getPropertyData(object, address, 0, nullptr, size, &value) != 0) {
    return std::nullopt;
  }
  return value;
}

// Returns the IDs of a global list property, in the service's order; empty on failure.
std::vector<AudioObjectID> readObjectList(AudioService& service, AudioObjectID object,
                                          std::uint32_t selector);

// Returns the process's application identifier; absent when it is unreadable, missing,
// empty, longer than kMaxBundleIdBytes or not valid UTF-8.
std::optional<std::string> readBundleId(AudioService& service, AudioObjectID process);

bool hasInputStreams(AudioService& service, AudioObjectID device);

// Returns whether the device's running state reads exactly 1.
bool isRunningSomewhere(AudioService& service, AudioObjectID device);

// Returns whether any of the input devices runs.
bool isAnyInputRunning(AudioService& service, const std::vector<AudioObjectID>& inputDevices);

// Returns the sorted, duplicate-free identifiers of the processes running audio input.
InputList readInputs(AudioService& service);

}  // namespace aim
