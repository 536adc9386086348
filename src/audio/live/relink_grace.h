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

// How long a stream that lost its link keeps counting, and a stream that went while its client
// stays, once a new stream of the client's is there that does not record yet. PipeWire and
// WirePlumber leave a moved stream unlinked for a few milliseconds on an idle machine, up to
// 20 ms (0.3.65 with WirePlumber 0.4) and 41 ms (1.4.2 with 0.5) with six busy loops on two
// cores, and up to 0.17 s when other builds loaded the machine as well (build/bench/relink_bench,
// 100 moves each way and load); a program's new stream records up to 0.26 s after the one it
// replaces ended, with two busy loops (build/bench/replacement_bench). About twice to three times
// the worst seen leaves room for slower machines.
constexpr Nanoseconds kRelinkGrace = 500'000'000;

// How long a stream that went while it recorded, its client staying, keeps counting while no new
// stream of the client's is there. Programs that make their stream anew as they start (ALSA's
// pulse plugin, under PortAudio or sox) have the new one announced within 12 ms of the old one's
// end on PipeWire 0.3.65 and 1.4.2, and within 5 ms on PulseAudio, with two busy loops on two
// cores (build/bench/replacement_bench). Eight times that leaves room for slower machines, and it
// stays this short because a program that closes its stream while it records, and stays, is
// reported to have stopped only once it is over.
constexpr Nanoseconds kReplacementGrace = 100'000'000;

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

  // Keeps a stream that went while it recorded, its client staying, on its last link as its
  // client's: for the replacement grace, or for the relink grace once the client has a stream
  // whose key is newReplacementsFrom or above (one made after this one went). A stream that did
  // not count in the last pass holds nothing.
  void depart(StreamKey stream, ClientKey client, Identity identity,
              StreamKey newReplacementsFrom) {
    const auto found = entries.find(stream);
    if (found == entries.end()) return;
    found->second.departure = Departed{
        .client = client, .identity = std::move(identity), .replacementsFrom = newReplacementsFrom};
  }

  // Returns the streams that went and still count at now: within their grace, their client
  // listed, and no stream of the client's that is present counting (clientsCounted).
  // newestStreams holds, for each client, the newest key of its present streams that may record
  // (counting or not yet). Call it after resolving the pass's present streams, before endPass.
  template <typename IsListed>
  std::vector<Departure> resolveDepartures(Nanoseconds now, IsListed isListed,
                                           const std::set<ClientKey>& clientsCounted,
                                           const std::map<ClientKey, StreamKey>& newestStreams) {
    std::vector<Departure> standing;
    for (auto entry = entries.begin(); entry != entries.end();) {
      const std::optional<Departed>& departure = entry->second.departure;
      if (!departure.has_value()) {
        ++entry;
        continue;
      }
      const Departed gone = *departure;
      const auto newest = newestStreams.find(gone.client);
      const bool hasReplacement =
          newest != newestStreams.end() && newest->second >= gone.replacementsFrom;
      entry->second.grace = hasReplacement ? kRelinkGrace : kReplacementGrace;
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
      const Nanoseconds expiry = *entry.lostAt + entry.grace;
      if (!earliest.has_value() || expiry < *earliest) earliest = expiry;
    }
    return earliest;
  }

 private:
  struct Departed {
    ClientKey client = 0;
    Identity identity;
    StreamKey replacementsFrom = 0;
  };
  struct Entry {
    Link link;
    std::optional<Nanoseconds> lostAt;
    // How long it counts from lostAt: the relink grace, or for a stream that went with nothing to
    // replace it yet, the replacement grace.
    Nanoseconds grace = kRelinkGrace;
    bool seen = false;
    std::optional<Departed> departure;
  };

  // Returns the entry's last link while its grace runs at now, the grace starting now if it has
  // not yet; nothing once the grace is over (the caller then forgets the entry).
  static std::optional<Link> holdLink(Entry& entry, Nanoseconds now) {
    if (!entry.lostAt.has_value()) entry.lostAt = now;
    if (now - *entry.lostAt >= entry.grace) return std::nullopt;
    entry.seen = true;
    return entry.link;
  }

  std::map<StreamKey, Entry> entries;
};

}  // namespace aim::live
