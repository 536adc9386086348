// Keeps a recording stream counted on what it last recorded from for a short grace after it
// loses that link, or goes while its client stays, so that neither a move to another device
// (which sound servers announce as the stream unlinked and then linked again) nor a stream that
// its client replaces with a new one reads as a stop and a start. Free of any sound-server
// library: the caller passes the time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "audio/live/identity.h"
#include "frame/work_queue.h"

namespace aim::live {

// How long a stream that lost its link, or went, keeps counting. PipeWire and WirePlumber leave a
// moved stream unlinked for a few milliseconds on an idle machine, up to 20 ms (0.3.65 with
// WirePlumber 0.4) and 41 ms (1.4.2 with 0.5) with six busy loops on two cores, and up to 0.17 s
// when other builds loaded the machine as well (build/bench/relink_bench, 100 moves each way
// and load); a program that replaces its stream makes the new one within 60 ms. Three times the
// worst seen leaves room for slower machines. It stays this short because a stream closed while
// it records, its client staying, is reported to have ended only once the grace is over (a
// pause, a disconnection or the server's loss ends a recording at once).
constexpr Nanoseconds kRelinkGrace = 500'000'000;

// Link: what a stream records from (a device's index, or a set of them); copyable.
// Threading: one thread at a time.
template <typename Link>
class RelinkGrace {
 public:
  using StreamKey = std::uint32_t;
  using ClientKey = std::uint32_t;

  // A stream that went and still stands in for its client.
  struct Departure {
    ClientKey client = 0;
    Link link;
    // What the stream named its application: the application keeps its name for the grace.
    Identity identity;
  };

  // Returns what the stream counts as linked to at now: linked when it has a link, else, within
  // the grace after it lost one, the link it last had. Call it in every pass for each stream
  // that may count (present, running, owned by a client, not a level meter); endPass forgets
  // the streams a pass left out, so a stream that stops counting for another reason holds
  // nothing.
  std::optional<Link> resolve(StreamKey stream, std::optional<Link> linked, Nanoseconds now) {
    if (linked.has_value()) {
      entries.insert_or_assign(stream, Entry{.link = *linked, .seen = true});
      return linked;
    }
    const auto found = entries.find(stream);
    if (found == entries.end()) return std::nullopt;
    const std::optional<Link> held = holdLink(found->second, now);
    if (!held.has_value()) entries.erase(found);
    return held;
  }

  // Keeps a stream that went while it recorded, its client staying, on its last link for the
  // rest of its grace, as its client's. A stream that did not count in the last pass holds
  // nothing.
  void depart(StreamKey stream, ClientKey client, Identity identity) {
    const auto found = entries.find(stream);
    if (found == entries.end()) return;
    found->second.departure = Departed{.client = client, .identity = std::move(identity)};
  }

  // Returns the streams that went and still count at now: within their grace, their client
  // listed, and no stream of the client's that is present counting (clientsCounted). Call it
  // after resolving the pass's present streams, before endPass.
  template <typename IsListed>
  std::vector<Departure> resolveDepartures(Nanoseconds now, IsListed isListed,
                                           const std::set<ClientKey>& clientsCounted) {
    std::vector<Departure> standing;
    for (auto entry = entries.begin(); entry != entries.end();) {
      const std::optional<Departed>& departure = entry->second.departure;
      if (!departure.has_value()) {
        ++entry;
        continue;
      }
      const Departed gone = *departure;
      const bool isReplaced = !isListed(gone.client) || clientsCounted.contains(gone.client);
      const std::optional<Link> link = isReplaced ? std::nullopt : holdLink(entry->second, now);
      if (!link.has_value()) {
        entry = entries.erase(entry);
        continue;
      }
      standing.push_back({.client = gone.client, .link = *link, .identity = gone.identity});
      ++entry;
    }
    return standing;
  }

  // Ends a pass: forgets every stream it did not resolve.
  void endPass() {
    std::erase_if(entries, [](const auto& entry) { return !entry.second.seen; });
    for (auto& entry : entries) entry.second.seen = false;
  }

  // Returns when the earliest grace now running ends: the moment to take another pass.
  std::optional<Nanoseconds> readNextExpiry() const {
    std::optional<Nanoseconds> earliest;
    for (const auto& [stream, entry] : entries) {
      if (!entry.lostAt.has_value()) continue;
      const Nanoseconds expiry = *entry.lostAt + kRelinkGrace;
      if (!earliest.has_value() || expiry < *earliest) earliest = expiry;
    }
    return earliest;
  }

 private:
  struct Departed {
    ClientKey client = 0;
    Identity identity;
  };
  struct Entry {
    Link link;
    std::optional<Nanoseconds> lostAt;
    bool seen = false;
    std::optional<Departed> departure;
  };

  // Returns the entry's last link while its grace runs at now, the grace starting now if it has
  // not yet; nothing once the grace is over (the caller then forgets the entry).
  static std::optional<Link> holdLink(Entry& entry, Nanoseconds now) {
    if (!entry.lostAt.has_value()) entry.lostAt = now;
    if (now - *entry.lostAt >= kRelinkGrace) return std::nullopt;
    entry.seen = true;
    return entry.link;
  }

  std::map<StreamKey, Entry> entries;
};

}  // namespace aim::live
