// What a live backend reads of a client to name its application: the properties that declare an
// identity, and what a client's own and its streams' values declare together. Naming itself is
// the naming rule's (audio/naming/).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/naming/namer.h"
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
  std::string processId{};      // the client's pid, as the client library declares it
  // The pid PipeWire took from the client's socket: the server's own word, on its own protocol.
  std::string connectedProcessId{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct IdentityProperty {
  const char* key;
  std::string Identity::*field;
};

// The declared application IDs come in order of trust: the two that the server sets for confined
// applications first.
inline constexpr IdentityProperty kIdentityProperties[] = {
    {"pipewire.access.portal.app_id", &Identity::portalAppId},
    {"pipewire.snap.id", &Identity::snapId},
    {"application.id", &Identity::applicationId},
    {"application.process.binary", &Identity::binary},
    {"application.process.id", &Identity::processId},
    {"pipewire.sec.pid", &Identity::connectedProcessId},
};

// Returns what a mirror keeps of a property's value: at most one byte more than the longest
// identifier, enough to tell that it is too long. A client may hand the server values of any
// length; kept whole, they would cost memory for as long as the client lasts, and after it.
inline std::string clipIdentityValue(std::string_view value) {
  return std::string(value.substr(0, kMaxBundleIdBytes + 1));
}

// Returns what a client declares of itself: the first application ID present, in order of trust,
// and its executable's name and pid; for each property, the client's own value comes before its
// streams' (in the order given). The connection facts (native, connected pid, appearance) are the
// mirror's to fill.
naming::ClientFacts readDeclaredFacts(const Identity& client,
                                      std::span<const Identity* const> streams);

// A client's application name as a mirror keeps it: asked of the namer when the client first
// records, and again only when what it declares changes; dropped with the client, so that a
// client that comes later under a reused pid never inherits it. Threading: the mirror's.
class ClientName {
 public:
  // Returns the name for these facts, asking the namer only when they differ from the last.
  const std::string& read(naming::ApplicationNamer& namer, const naming::ClientFacts& facts);
  // Returns the name last asked for; empty when none was.
  const std::string& readLast() const { return name; }

 private:
  std::optional<naming::ClientFacts> namedFacts;
  std::string name;
};

}  // namespace aim::live
