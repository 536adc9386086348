// A hostile PipeWire client for benchmarks: it makes nodes and destroys them without pause, as
// fast as the server takes them, keeping a number of them present, until its standard input
// closes. Every node is a null sink, with ports, so each one brings a burst of registry events
// to every client that watches the graph.
//
// Usage: pipewire_flood [--keep=N]   (N nodes present at a time, 1 by default)
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace {

struct Flood {
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  std::size_t keep = 1;
  // The nodes asked for, oldest first.
  std::deque<pw_proxy*> nodes;
  spa_hook boundListener{};
  unsigned made = 0;
};

void makeNode(Flood& flood);

void onBound(void* data, std::uint32_t) {
  auto& flood = *static_cast<Flood*>(data);
  // The newest node is there: let the oldest go beyond the number kept, and ask for another.
  while (flood.nodes.size() > flood.keep) {
    pw_proxy_destroy(flood.nodes.front());
    flood.nodes.pop_front();
  }
  makeNode(flood);
}

const pw_proxy_events kProxyEvents = {.version = PW_VERSION_PROXY_EVENTS, .bound = &onBound};

void makeNode(Flood& flood) {
  const std::string name = "aim-flood-" + std::to_string(flood.made++);
  pw_properties* properties = pw_properties_new(
      "factory.name", "support.null-audio-sink", "node.name", name.c_str(), "media.class",
      "Audio/Sink", "audio.position", "[ FL FR ]", "audio.rate", "48000", nullptr);
  auto* node = static_cast<pw_proxy*>(pw_core_create_object(
      flood.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &properties->dict, 0));
  pw_properties_free(properties);
  if (node == nullptr) {
    pw_main_loop_quit(flood.loop);
    return;
  }
  // Only the newest node is listened to: the next one is asked for once it is bound.
  if (!flood.nodes.empty()) spa_hook_remove(&flood.boundListener);
  flood.boundListener = {};
  pw_proxy_add_listener(node, &flood.boundListener, &kProxyEvents, &flood);
  flood.nodes.push_back(node);
}

void onInput(void* data, int fd, std::uint32_t) {
  char buffer[256];
  if (read(fd, buffer, sizeof buffer) <= 0) pw_main_loop_quit(static_cast<Flood*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  Flood flood;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--keep=")) flood.keep = std::stoul(argument.substr(7));
  }
  pw_init(nullptr, nullptr);
  flood.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(flood.loop);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  flood.core = pw_context_connect(context, nullptr, 0);
  if (flood.core == nullptr) {
    std::fputs("pipewire_flood: no server\n", stderr);
    return 1;
  }
  pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, &onInput, &flood);
  makeNode(flood);
  std::puts("flooding");
  std::fflush(stdout);
  pw_main_loop_run(flood.loop);
  std::printf("made %u nodes\n", flood.made);
  pw_core_disconnect(flood.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(flood.loop);
  return 0;
}
