#include "audio/service.h"

#include <utility>

namespace aim {

struct AudioString {
  std::string text;
};

AudioStringRef createAudioString(std::string_view text) {
  return new AudioString{std::string(text)};
}

std::string_view readAudioStringText(AudioStringRef string) { return string->text; }

void releaseAudioString(AudioStringRef string) { delete string; }

AudioObjectPropertyListenerBlock makeListener(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> function) {
  return std::make_shared<const std::function<void(std::uint32_t,
                                                   const AudioObjectPropertyAddress*)>>(
      std::move(function));
}

}  // namespace aim
