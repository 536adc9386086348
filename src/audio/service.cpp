/*
 * Counts strings across the process as they are created and released, so that a reader who forgets
 * a release leaves the count above zero. The same code wraps listener functions in shared
 * pointers, whose identity later serves for removal, and packs ID lists into a caller's buffer.
 */
#include "audio/service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace aim {

struct AudioString {
  std::string text;
};

namespace {
std::atomic<std::int64_t> liveAudioStrings{0};
}  // namespace

AudioStringRef createAudioString(std::string_view text) {
  liveAudioStrings.fetch_add(1, std::memory_order_relaxed);
  return new AudioString{std::string(text)};
}

std::string_view readAudioStringText(AudioStringRef string) { return string->text; }

void releaseAudioString(AudioStringRef string) {
  if (string == nullptr) return;
  liveAudioStrings.fetch_sub(1, std::memory_order_relaxed);
  delete string;
}

std::int64_t countLiveAudioStrings() { return liveAudioStrings.load(std::memory_order_relaxed); }

AudioObjectPropertyListenerBlock makeListener(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> function) {
  return std::make_shared<
      const std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)>>(
      std::move(function));
}

void copyObjectIds(const std::vector<AudioObjectID>& ids, std::uint32_t& size, void* data) {
  // Rounds the capacity down to whole IDs: with 4-byte IDs and a size of 10, two of three IDs are
  // copied and size becomes 8.
  const std::size_t count = std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID));
  // An empty list may have no storage at all, and memcpy takes no null source even for 0 bytes.
  if (count != 0) std::memcpy(data, ids.data(), count * sizeof(AudioObjectID));
  size = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
}

}  // namespace aim
