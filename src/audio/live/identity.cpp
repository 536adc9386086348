#include "audio/live/identity.h"

namespace aim::live {

std::string chooseBundleId(const Identity& client, std::span<const Identity* const> streams) {
  for (const IdentityProperty& property : kIdentityProperties) {
    if (!(client.*property.field).empty()) return client.*property.field;
    for (const Identity* stream : streams) {
      if (!(stream->*property.field).empty()) return stream->*property.field;
    }
  }
  return {};
}

}  // namespace aim::live
