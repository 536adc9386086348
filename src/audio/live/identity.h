// How a live backend names an application: the properties that may carry its identifier, in
// order of trust, and the choice among a client's own and its streams' values.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "audio/queries.h"

namespace aim::live {

// The values of the identifying properties; empty when absent. Values are kept as the bytes the
// server holds, so one that is not valid text is still present and keeps a less trusted one from
// standing in for it.
struct Identity {
  std::string portalAppId{};    // set by PipeWire for a sandboxed application
  std::string snapId{};         // set by PipeWire's pulse server for a snap package
  std::string applicationId{};  // chosen by the application
  std::string binary{};         // the executable's name, set by the client library
};

struct IdentityProperty {
  const char* key;
  std::string Identity::*field;
};

// In order of trust: the two that the server sets for confined applications come first.
inline constexpr IdentityProperty kIdentityProperties[] = {
    {"pipewire.access.portal.app_id", &Identity::portalAppId},
    {"pipewire.snap.id", &Identity::snapId},
    {"application.id", &Identity::applicationId},
    {"application.process.binary", &Identity::binary},
};

// Returns what a mirror keeps of a property's value: at most one byte more than the longest
// identifier, enough to tell that it is too long. A client may hand the server values of any
// length; kept whole, they would cost memory for as long as the client lasts, and after it.
inline std::string clipIdentityValue(std::string_view value) {
  return std::string(value.substr(0, kMaxBundleIdBytes + 1));
}

// Returns the first value present, in order of trust; for each property, the client's own value
// comes before its streams' (in the order given). Empty when none is present.
std::string chooseBundleId(const Identity& client, std::span<const Identity* const> streams);

}  // namespace aim::live
