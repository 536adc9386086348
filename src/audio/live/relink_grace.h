// Keeps a recording stream counted on what it last recorded from for a short grace after it
// loses that link, so that a move to another device, which sound servers announce as the stream
// unlinked and then linked again, reads as neither a stop nor a start. Free of any sound-server
// library: the caller passes the time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "frame/work_queue.h"

namespace aim::live {

// Servers relink a moved stream within a millisecond (0.2 to 0.4 ms seen on PipeWire's pulse
// server); the rest leaves room for a loaded machine. It stays short because an unlink that is a
// real end is reported only once the grace is over.
constexpr Nanoseconds kRelinkGrace = 100'000'000;

// Link: what a stream records from (a device's index, or a set of them); copyable.
// Threading: one thread at a time.
template <typename Link>
class RelinkGrace {
 public:
  using StreamKey = std::uint32_t;

  // Returns what the stream counts as linked to at now: linked when it has a link, else, within
  // the grace after it lost one, the link it last had. Call it in every pass for each stream
  // that may count (present, running, owned by a client, not a level meter); endPass forgets
  // the streams a pass left out, so a stream that stops counting for another reason holds
  // nothing.
  std::optional<Link> resolve(StreamKey stream, std::optional<Link> linked, Nanoseconds now) {
    if (linked.has_value()) {
      entries.insert_or_assign(stream,
                               Entry{.link = *linked, .lostAt = std::nullopt, .seen = true});
      return linked;
    }
    const auto found = entries.find(stream);
    if (found == entries.end()) return std::nullopt;
    Entry& entry = found->second;
    if (!entry.lostAt.has_value()) entry.lostAt = now;
    if (now - *entry.lostAt >= kRelinkGrace) {
      entries.erase(found);
      return std::nullopt;
    }
    entry.seen = true;
    return entry.link;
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
  struct Entry {
    Link link;
    std::optional<Nanoseconds> lostAt;
    bool seen = false;
  };
  std::map<StreamKey, Entry> entries;
};

}  // namespace aim::live
