#include "audio/queries.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_map>

#include "frame/unicode.h"

namespace aim {

std::vector<AudioObjectID> readObjectList(AudioService& service, AudioObjectID object,
                                          std::uint32_t selector) {
  const auto address = propertyAddress(selector);
  std::uint32_t size = 0;
  if (service.getPropertyDataSize(object, address, 0, nullptr, size) != 0) return {};
  const std::uint32_t count = size / sizeof(AudioObjectID);
  if (count == 0) return {};
  std::vector<AudioObjectID> ids(count, 0);
  size = count * sizeof(AudioObjectID);
  if (service.getPropertyData(object, address, 0, nullptr, size, ids.data()) != 0) return {};
  // The list may have shrunk since its size was read.
  ids.resize(std::min<std::size_t>(count, size / sizeof(AudioObjectID)));
  return ids;
}

std::optional<std::string> readBundleId(AudioService& service, AudioObjectID process) {
  const auto address = propertyAddress(kAudioProcessPropertyBundleID);
  AudioStringRef reference = nullptr;
  std::uint32_t size = sizeof(reference);
  if (service.getPropertyData(process, address, 0, nullptr, size, &reference) != 0) {
    return std::nullopt;
  }
  if (reference == nullptr) return std::nullopt;
  const std::unique_ptr<const AudioString, decltype(&releaseAudioString)> owner(
      reference, &releaseAudioString);
  const std::string_view text = readAudioStringText(reference);
  // A malformed name counts as absent: it could never be written on a report line, and
  // would hold back every later line while that application records. A NUL inside is no
  // text either: it would end the name early wherever the name is handled as a C string.
  if (text.empty() || text.size() > kMaxBundleIdBytes || !isValidUtf8(text) ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

bool hasInputStreams(AudioService& service, AudioObjectID device) {
  std::uint32_t size = 0;
  const auto address = propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  return service.getPropertyDataSize(device, address, 0, nullptr, size) == 0 && size > 0;
}

bool isRunningSomewhere(AudioService& service, AudioObjectID device) {
  return readValue<std::uint32_t>(service, device, kAudioDevicePropertyDeviceIsRunningSomewhere,
                                  0) == 1u;
}

bool isAnyInputRunning(AudioService& service, const std::vector<AudioObjectID>& inputDevices) {
  return std::any_of(inputDevices.begin(), inputDevices.end(),
                     [&](AudioObjectID device) { return isRunningSomewhere(service, device); });
}

InputList readInputs(AudioService& service) {
  // Keyed by composed form, the key that equality and order are taken on; try_emplace keeps
  // the identifier met first among canonically equivalent ones, as read.
  std::unordered_map<std::string, std::string> firstByKey;
  for (const AudioObjectID process :
       readObjectList(service, systemObject, kAudioHardwarePropertyProcessObjectList)) {
    if (readValue<std::uint32_t>(service, process, kAudioProcessPropertyIsRunningInput, 0) != 1u) {
      continue;
    }
    auto bundleId = readBundleId(service, process);
    if (!bundleId) continue;
    auto key = composeCanonically(*bundleId);
    if (!key) continue;
    firstByKey.try_emplace(std::move(*key), std::move(*bundleId));
  }
  // Only distinct identifiers are sorted, so the cost per process stays flat.
  std::vector<std::pair<std::string, std::string>> entries(
      std::make_move_iterator(firstByKey.begin()), std::make_move_iterator(firstByKey.end()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  InputList inputs;
  inputs.reserve(entries.size());
  for (auto& entry : entries) inputs.push_back(std::move(entry.second));
  return inputs;
}

}  // namespace aim
