/*
 * Merges the properties of a client and its streams into one set of facts, which ClientName::read
 * then compares whole to decide whether the cached name still holds.
 */
#include "audio/live/identity.h"

namespace aim::live {
namespace {

// Returns the client's own value of the property, else the first stream's that has one.
const std::string& readFirstValue(std::string Identity::*field, const Identity& client,
                                  std::span<const Identity* const> streams) {
  if (!(client.*field).empty()) return client.*field;
  for (const Identity* stream : streams) {
    if (!(stream->*field).empty()) return stream->*field;
  }
  // Empty at this point; returning the client's field keeps the reference on the caller's object,
  // not on a temporary.
  return client.*field;
}

}  // namespace

naming::ClientFacts readDeclaredFacts(const Identity& client,
                                      std::span<const Identity* const> streams) {
  naming::ClientFacts facts;
  // The property outranks its holder: a stream's snapId wins over the client's own applicationId.
  for (const auto field : {&Identity::portalAppId, &Identity::snapId, &Identity::applicationId}) {
    facts.declared.id = readFirstValue(field, client, streams);
    if (!facts.declared.id.empty()) break;
  }
  facts.declared.binary = readFirstValue(&Identity::binary, client, streams);
  facts.declaredProcessId = readFirstValue(&Identity::processId, client, streams);
  return facts;
}

const std::string& ClientName::read(naming::ApplicationNamer& namer,
                                    const naming::ClientFacts& facts) {
  // An unset namedFacts differs even from all-empty facts, so the first call asks the namer.
  if (namedFacts != facts) {
    name = namer.nameApplication(facts);
    namedFacts = facts;
  }
  return name;
}

}  // namespace aim::live
