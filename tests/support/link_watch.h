// A native PipeWire observer for tests and benchmarks: it watches one server's nodes and links as
// they are announced, without waiting for anything, and tells when a node named by node.name
// records (runs, with an active link from an input device) and when none does any more. A name
// matches every node whose node.name starts with it, so that a program's stream and the one that
// replaces it are watched alike.
#pragma once

#include <pipewire/pipewire.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/recording_gaps.h"

namespace aim::testing {

inline std::int64_t readMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Watches one PipeWire server's nodes and links on a thread loop of its own and tells when the
// nodes named by node.name (or a start of it) start and stop recording through an active link
// from an input device while running. Threading: the loop thread writes; readers take the mutex.
class LinkWatch {
 public:
  explicit LinkWatch(std::string nodeName) : watchedName(std::move(nodeName)) {}
  ~LinkWatch() { stop(); }
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Connects to the server the environment names; false when it cannot.
  bool start() {
    pw_init(nullptr, nullptr);  // does nothing once done
    loop = pw_thread_loop_new("link-watch", nullptr);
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

  // Returns whether a watched node records now.
  bool isRecording() {
    std::lock_guard lock(mutex);
    return wasRecording;
  }

  // Returns the changes since the last call, oldest first.
  std::vector<RecordingChange> takeChanges() {
    std::lock_guard lock(mutex);
    return std::exchange(changes, {});
  }

  // Returns when watched nodes were announced since the last call, oldest first (CLOCK_MONOTONIC
  // ns).
  std::vector<std::int64_t> takeAppearances() {
    std::lock_guard lock(mutex);
    return std::exchange(appearances, {});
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

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* properties) {
    auto* self = static_cast<LinkWatch*>(data);
    const bool isNode = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
    const bool isLink = std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0;
    if (!isNode && !isLink) return;
    if (isNode && properties != nullptr) {
      const char* mediaClass = spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS);
      const char* name = spa_dict_lookup(properties, PW_KEY_NODE_NAME);
      std::lock_guard lock(self->mutex);
      if (mediaClass != nullptr && std::string_view(mediaClass).starts_with("Audio/Source")) {
        self->inputDevices.insert(id);
      }
      if (name != nullptr && std::string_view(name).starts_with(self->watchedName)) {
        self->watched[id] = false;
        self->appearances.push_back(readMonotonicNanoseconds());
      }
    }
    auto bound = std::make_unique<Bound>();
    bound->self = self;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry, id, type, isNode ? PW_VERSION_NODE : PW_VERSION_LINK, 0));
    if (bound->proxy == nullptr) return;
    if (isNode) {
      pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener, &kNodeEvents,
                           bound.get());
    } else {
      pw_link_add_listener(reinterpret_cast<pw_link*>(bound->proxy), &bound->listener, &kLinkEvents,
                           bound.get());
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
    self->inputDevices.erase(id);
    self->watched.erase(id);
    self->update();
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto& bound = *static_cast<Bound*>(data);
    std::lock_guard lock(bound.self->mutex);
    if (const auto found = bound.self->watched.find(bound.id); found != bound.self->watched.end()) {
      found->second = info->state == PW_NODE_STATE_RUNNING;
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

  // Under mutex, after each event.
  void update() {
    const bool isNow = std::any_of(links.begin(), links.end(), [&](const auto& entry) {
      const Link& link = entry.second;
      const auto node = watched.find(link.inputNode);
      return link.isActive && node != watched.end() && node->second &&
             inputDevices.contains(link.outputNode);
    });
    if (isNow != wasRecording) changes.push_back({isNow, readMonotonicNanoseconds()});
    wasRecording = isNow;
  }

  static constexpr pw_registry_events kRegistryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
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
  std::set<std::uint32_t> inputDevices;
  std::map<std::uint32_t, Link> links;
  // The watched nodes, and whether each runs.
  std::map<std::uint32_t, bool> watched;
  bool wasRecording = false;
  std::vector<RecordingChange> changes;
  std::vector<std::int64_t> appearances;
};

}  // namespace aim::testing
