// Measures how long PipeWire and its session manager leave a moved recording unlinked: from the
// moment its node stops recording through an active link from an input device (or stops
// running) to the moment it does again, for moves made as desktops make them (through the pulse
// server with move-source-output, and natively with the target.object metadata), on an idle
// machine and with busy loops on every core. This is the gap the monitor's relink grace must
// cover. Prints figures; asserts nothing.
//
// Usage: relink_bench [--moves=N] [--busy=N,N...]
// Busy loops are plain shell loops, one per count, started before the moves and ended after.
#include <pipewire/pipewire.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_server.h"

namespace {

using aim::testing::ChildProcess;
using aim::testing::Recorder;
using aim::testing::ServerKind;
using aim::testing::SoundServer;
using std::chrono::milliseconds;

constexpr milliseconds kReadyTimeout{5000};
// A move is over, whatever its pace, well within this; the next one starts after it.
constexpr milliseconds kMoveSettle{1500};
constexpr milliseconds kSettlePoll{5};

std::int64_t readMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Watches one PipeWire server's nodes and links on a thread loop of its own, and tells, for a
// node named by node.name, the spans during which it did not record through an active link from
// an input device while running. Threading: the loop thread writes; readers take the mutex.
class LinkWatch {
 public:
  explicit LinkWatch(std::string nodeName) : watchedName(std::move(nodeName)) {}
  ~LinkWatch() { stop(); }

  bool start() {
    loop = pw_thread_loop_new("relink-watch", nullptr);
    if (loop == nullptr) return false;
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (context == nullptr) return false;
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    if (core != nullptr) {
      registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
    }
    pw_thread_loop_unlock(loop);
    return core != nullptr && pw_thread_loop_start(loop) == 0;
  }

  void stop() {
    if (loop == nullptr) return;
    pw_thread_loop_lock(loop);
    for (auto& [id, bound] : proxies) {
      spa_hook_remove(&bound->listener);
      pw_proxy_destroy(bound->proxy);
    }
    proxies.clear();
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  }

  // Returns whether the watched node records now.
  bool isRecording() {
    std::lock_guard lock(mutex);
    return readIsRecording();
  }

  // Returns the spans (ns) during which the watched node did not record, since the last call.
  std::vector<std::int64_t> takeGaps() {
    std::lock_guard lock(mutex);
    return std::exchange(gaps, {});
  }

 private:
  struct Bound {
    LinkWatch* self = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };
  struct Link {
    std::uint32_t outputNode = 0;
    std::uint32_t inputNode = 0;
    bool isActive = false;
  };

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                       std::uint32_t, const spa_dict* properties) {
    auto* self = static_cast<LinkWatch*>(data);
    const bool isNode = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    const bool isLink = std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0;
    if (!isNode && !isLink) return;
    if (isNode && properties != nullptr) {
      const char* mediaClass = spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS);
      const char* name = spa_dict_lookup(properties, PW_KEY_NODE_NAME);
      std::lock_guard lock(self->mutex);
      if (mediaClass != nullptr && std::string_view(mediaClass).starts_with("Audio/Source")) {
        self->inputDevices.insert({id, true});
      }
      if (name != nullptr && self->watchedName == name) self->watched = id;
    }
    auto bound = std::make_unique<Bound>();
    bound->self = self;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(
        self->registry, id, type, isNode ? PW_VERSION_NODE : PW_VERSION_LINK, 0));
    if (bound->proxy == nullptr) return;
    if (isNode) {
      pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener,
                           &kNodeEvents, bound.get());
    } else {
      pw_link_add_listener(reinterpret_cast<pw_link*>(bound->proxy), &bound->listener,
                           &kLinkEvents, bound.get());
    }
    self->proxies[id] = std::move(bound);
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<LinkWatch*>(data);
    if (const auto found = self->proxies.find(id); found != self->proxies.end()) {
      spa_hook_remove(&found->second->listener);
      pw_proxy_destroy(found->second->proxy);
      self->proxies.erase(found);
    }
    std::lock_guard lock(self->mutex);
    self->links.erase(id);
    self->update();
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto& bound = *static_cast<Bound*>(data);
    std::lock_guard lock(bound.self->mutex);
    if (bound.id == bound.self->watched) {
      bound.self->isWatchedRunning = info->state == PW_NODE_STATE_RUNNING;
      bound.self->update();
    }
  }

  static void onLinkInfo(void* data, const pw_link_info* info) {
    auto& bound = *static_cast<Bound*>(data);
    std::lock_guard lock(bound.self->mutex);
    bound.self->links[bound.id] = {.outputNode = info->output_node_id,
                                   .inputNode = info->input_node_id,
                                   .isActive = info->state == PW_LINK_STATE_ACTIVE};
    bound.self->update();
  }

  bool readIsRecording() const {
    if (!watched.has_value() || !isWatchedRunning) return false;
    return std::any_of(links.begin(), links.end(), [&](const auto& entry) {
      const Link& link = entry.second;
      return link.isActive && link.inputNode == *watched && inputDevices.contains(link.outputNode);
    });
  }

  // Under mutex, after each event.
  void update() {
    const bool isNow = readIsRecording();
    const std::int64_t now = readMonotonicNanoseconds();
    if (wasRecording && !isNow) stoppedAt = now;
    if (!wasRecording && isNow && stoppedAt.has_value()) {
      gaps.push_back(now - *stoppedAt);
      stoppedAt.reset();
    }
    wasRecording = isNow;
  }

  static constexpr pw_registry_events kRegistryEvents = {.version = PW_VERSION_REGISTRY_EVENTS,
                                                          .global = &LinkWatch::onGlobal,
                                                          .global_remove = &LinkWatch::onGlobalRemove};
  static constexpr pw_node_events kNodeEvents = {.version = PW_VERSION_NODE_EVENTS,
                                                 .info = &LinkWatch::onNodeInfo};
  static constexpr pw_link_events kLinkEvents = {.version = PW_VERSION_LINK_EVENTS,
                                                 .info = &LinkWatch::onLinkInfo};

  std::string watchedName;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::map<std::uint32_t, std::unique_ptr<Bound>> proxies;

  std::mutex mutex;
  std::map<std::uint32_t, bool> inputDevices;
  std::map<std::uint32_t, Link> links;
  std::optional<std::uint32_t> watched;
  bool isWatchedRunning = false;
  bool wasRecording = false;
  std::optional<std::int64_t> stoppedAt;
  std::vector<std::int64_t> gaps;
};

struct Options {
  int moves = 30;
  std::vector<int> busyCounts = {0, 3};
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--moves=")) {
      options.moves = std::stoi(argument.substr(8));
    } else if (argument.starts_with("--busy=")) {
      options.busyCounts.clear();
      std::istringstream counts(argument.substr(7));
      for (std::string count; std::getline(counts, count, ',');) {
        options.busyCounts.push_back(std::stoi(count));
      }
    }
  }
  return options;
}

// Returns the index of the only recording stream on the pulse server, or "".
std::string readOnlyStreamIndex(const SoundServer& server) {
  std::string listing;
  if (server.runClient({"pactl", "list", "short", "source-outputs"}, &listing) != 0) return {};
  return listing.substr(0, listing.find('\t'));
}

void printGaps(const char* name, int busy, std::vector<std::int64_t> gaps, int moves) {
  std::sort(gaps.begin(), gaps.end());
  const auto at = [&](double quantile) {
    return gaps.empty() ? 0.0 : double(gaps[std::size_t(quantile * double(gaps.size() - 1))]) / 1e6;
  };
  std::printf("| %s | %d | %zu of %d | %.2f | %.2f | %.2f | %.2f |\n", name, busy, gaps.size(),
              moves, at(0), at(0.5), at(0.95), at(1));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  pw_init(nullptr, nullptr);
  SoundServer server(ServerKind::pipeWire);
  std::string error;
  if (!server.start(error) || !server.addSource("alt", error)) {
    std::fprintf(stderr, "relink_bench: %s\n", error.c_str());
    return 1;
  }
  server.useFromThisProcess();
  std::string version;
  server.runClient({"pipewire", "--version"}, &version);
  std::printf("%s", version.c_str());
  std::printf("| moves | busy loops | gaps seen | min ms | median ms | p95 ms | max ms |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- |\n");
  for (const int busy : options.busyCounts) {
    std::vector<ChildProcess> loops;
    for (int i = 0; i < busy; ++i) {
      loops.push_back(server.startClient({"sh", "-c", "while :; do :; done"}));
    }
    for (const bool isNative : {false, true}) {
      const std::string name = isNative ? "aim-native-moved" : "aim-pulse-moved";
      LinkWatch watch(name);
      if (!watch.start()) {
        std::fprintf(stderr, "relink_bench: no PipeWire connection\n");
        return 1;
      }
      Recorder recorder =
          isNative ? server.startNativeRecorder({.streamProperties = {{"node.name", name}}})
                   : server.startRecorder({.streamProperties = {{"node.name", name}}});
      if (recorder.waitUntilReady(kReadyTimeout) < 0) {
        std::fprintf(stderr, "relink_bench: %s\n", recorder.readLastLine().c_str());
        return 1;
      }
      const auto waitUntilRecording = [&] {
        const auto deadline = std::chrono::steady_clock::now() + kMoveSettle;
        while (!watch.isRecording() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kSettlePoll);
        }
      };
      waitUntilRecording();
      watch.takeGaps();
      const std::optional<std::string> node = server.findNodeId(name);
      const std::string stream = readOnlyStreamIndex(server);
      for (int move = 0; move < options.moves; ++move) {
        const char* target = move % 2 == 0 ? "alt" : "mic";
        if (isNative) {
          server.runClient({"pw-metadata", "-n", "default", node.value_or(""), "target.object",
                            target});
        } else {
          server.runClient({"pactl", "move-source-output", stream, target});
        }
        std::this_thread::sleep_for(milliseconds(20));
        waitUntilRecording();
      }
      printGaps(isNative ? "native (target.object)" : "pulse (move-source-output)", busy,
                watch.takeGaps(), options.moves);
      recorder.process().stop();
    }
  }
  return 0;
}
