// The audio object service: objects (the system, devices, client processes) with properties
// that can be sized, read and listened to. The monitor reads everything through these four
// calls; a live backend mirrors a sound server, a simulated one serves tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/work_queue.h"

namespace aim {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// Builds a four-character code, first character in the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector = 0;
  std::uint32_t mScope = 0;
  std::uint32_t mElement = 0;
  friend bool operator==(const AudioObjectPropertyAddress&,
                         const AudioObjectPropertyAddress&) = default;
};

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr std::uint32_t kAudioObjectPropertyScopeOutput = fourCharCode("outp");
constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

// Array of AudioObjectID: the system's devices.
constexpr std::uint32_t kAudioHardwarePropertyDevices = fourCharCode("dev#");
// Array of AudioObjectID: the system's client processes.
constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
// Array of stream IDs in the scope asked for; only its size is used.
constexpr std::uint32_t kAudioDevicePropertyStreams = fourCharCode("stm#");
// 32-bit unsigned: 1 while the device runs for any client.
constexpr std::uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");
// 32-bit unsigned: 1 while the process records from an input device.
constexpr std::uint32_t kAudioProcessPropertyIsRunningInput = fourCharCode("piri");
// AudioStringRef (may be null): the process's application identifier; the reader releases it.
constexpr std::uint32_t kAudioProcessPropertyBundleID = fourCharCode("pbid");

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCharCode("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCharCode("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCharCode("stop"));

// A string value handed out by the service. The receiver owns it and must release it with
// releaseAudioString once it has copied the text.
struct AudioString;
using AudioStringRef = const AudioString*;

AudioStringRef createAudioString(std::string_view text);
std::string_view readAudioStringText(AudioStringRef string);
void releaseAudioString(AudioStringRef string);
// Returns how many strings are handed out and not yet released.
std::int64_t countLiveAudioStrings();

// A property listener: called with the number of changed addresses and the addresses. Its
// identity (the pointer) is what removal matches, so keep and reuse the same value.
using AudioObjectPropertyListenerBlock = std::shared_ptr<
    const std::function<void(std::uint32_t count, const AudioObjectPropertyAddress* addresses)>>;

AudioObjectPropertyListenerBlock makeListener(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> function);

// For a backend's list value: writes as many whole IDs as fit into data, whose capacity in bytes
// size holds, and stores the bytes written in size.
void copyObjectIds(const std::vector<AudioObjectID>& ids, std::uint32_t& size, void* data);

// The service's four calls. No call of the monitor passes qualifier data.
// Threading: the property calls are made from the monitor's queue; listeners run on the queue
// they were registered with, never on the caller's stack.
class AudioService {
 public:
  virtual ~AudioService() = default;

  // Stores the byte size of the property's current value in size; status 0 on success.
  virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier,
                                       std::uint32_t& size) = 0;
  // Copies the value into data; size goes in as the capacity in bytes and comes back as the
  // number of bytes written. On a non-zero status the buffer is not used.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t& size, void* data) = 0;
  // Runs listener on queue after each change of the property.
  virtual OSStatus addPropertyListenerBlock(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            WorkQueue& queue,
                                            const AudioObjectPropertyListenerBlock& listener) = 0;
  // Removes the registration made with the same object, address, queue and listener.
  virtual OSStatus removePropertyListenerBlock(
      AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
      const AudioObjectPropertyListenerBlock& listener) = 0;
};

}  // namespace aim
