// Collects the calls that listeners make on their queue's thread, so that a test can wait for
// them from its own thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace aim::testing {

// Call is a record with a `tag` naming the listener that made it.
// Threading: add() from any thread; the readers from any other.
template <typename Call>
class ListenerLog {
 public:
  using Matcher = std::function<bool(const Call&)>;

  void add(Call call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }

  // Returns the first call that matches, waiting for it up to timeout.
  std::optional<Call> waitFor(const Matcher& matches, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    std::optional<Call> found;
    changed.wait_for(lock, timeout, [&] {
      const auto match = std::find_if(calls.begin(), calls.end(), matches);
      if (match != calls.end()) found = *match;
      return found.has_value();
    });
    return found;
  }

  std::size_t countCalls(const std::string& tag) {
    std::lock_guard lock(mutex);
    return std::size_t(std::count_if(calls.begin(), calls.end(),
                                     [&](const Call& call) { return call.tag == tag; }));
  }

  // Returns a matcher for the calls of the listener tagged tag.
  static Matcher isTagged(std::string tag) {
    return [tag = std::move(tag)](const Call& call) { return call.tag == tag; };
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
};

}  // namespace aim::testing
