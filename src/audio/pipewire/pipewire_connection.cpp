#include "audio/pipewire/pipewire_connection.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/live/answer_watch.h"
#include "audio/naming/namer.h"
#include "audio/naming/process_reader.h"
#include "audio/pipewire/graph_mirror.h"
#include "audio/pipewire/pipewire_library.h"
#include "audio/pipewire/socket_path.h"

namespace aim::pipewire {
namespace {

// The loop thread's name, as tools and tests see it.
constexpr char kThreadName[] = "aim-pipewire";
// The name of the context's data loop thread, which the monitor's connections never use.
constexpr char kDataThreadName[] = "aim-pw-data";
// The only module the connection needs: the client side of the native protocol.
constexpr char kProtocolModule[] = "libpipewire-module-protocol-native";
// A stopped (hung) server still takes the connection (the kernel queues it) and then answers
// nothing: the answers awaited (the handshake, a listing, a burst's round trip) are judged as
// answer_watch.h judges them, and a silent server is given up.
constexpr Nanoseconds kNanosecondsPerSecond = 1'000'000'000;

// A context without a client configuration file (config.name "null": no client.conf, so no
// modules, rules or settings from it), and no D-Bus support library: what a bare registry client
// needs, and about a megabyte less resident than the default configuration.
constexpr spa_dict_item kContextProperties[] = {
    {PW_KEY_CONFIG_NAME, "null"},
    {"support.dbus", "false"},
};
constexpr spa_dict_item kClientProperties[] = {
    {PW_KEY_APP_NAME, live::kClientName},
    {PW_KEY_APP_ID, live::kApplicationId},
};

std::vector<Property> readProperties(const spa_dict* dictionary) {
  std::vector<Property> properties;
  if (dictionary == nullptr) return properties;
  properties.reserve(dictionary->n_items);
  const spa_dict_item* item = nullptr;
  spa_dict_for_each(item, dictionary) {
    if (item->key != nullptr && item->value != nullptr) {
      properties.push_back({.key = item->key, .value = item->value});
    }
  }
  return properties;
}

// The loop and context that every connection shares. Made at the first attempt and kept for the
// life of the process, so that an attempt makes and ends no thread: a connection only connects a
// core to the context and listens on the loop.
struct Runtime {
  pw_thread_loop* threadLoop = nullptr;
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  // The loop thread's clock, which tells its sleep, the servers' silence, from its waits for a CPU.
  std::unique_ptr<live::ThreadClock> loopClock = std::make_unique<live::ThreadClock>();
};

// Runs on the loop's thread: opens its clock.
int openLoopClock(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* clock) {
  static_cast<live::ThreadClock*>(clock)->open();
  return 0;
}

std::optional<Runtime> makeRuntime(const PipeWireLibrary& pw) {
  Runtime runtime;
  runtime.threadLoop = pw.newThreadLoop(kThreadName, nullptr);
  if (runtime.threadLoop == nullptr) return std::nullopt;
  runtime.loop = pw.readThreadLoopLoop(runtime.threadLoop);
  const spa_dict contextDictionary = SPA_DICT_INIT_ARRAY(kContextProperties);
  // The context starts its data loop's thread at once, and a new thread takes the name of the
  // one that makes it: this one is named for the moment so that the data loop has a name of its
  // own, not its maker's.
  char ownName[16] = {};
  pthread_getname_np(pthread_self(), ownName, sizeof ownName);
  pthread_setname_np(pthread_self(), kDataThreadName);
  runtime.context = pw.newContext(runtime.loop, pw.newProperties(&contextDictionary), 0);
  pthread_setname_np(pthread_self(), ownName);
  if (runtime.context != nullptr &&
      pw.loadModule(runtime.context, kProtocolModule, nullptr, nullptr) != nullptr &&
      pw.startThreadLoop(runtime.threadLoop) >= 0) {
    // Waits for the loop's thread to have opened it, so that every read after this is its own. A
    // blocking invoke from another thread must hold the loop's lock: the loop's hooks release it
    // for the wait and take it again after.
    pw.lockThreadLoop(runtime.threadLoop);
    pw_loop_invoke(runtime.loop, &openLoopClock, 0, nullptr, 0, true, runtime.loopClock.get());
    pw.unlockThreadLoop(runtime.threadLoop);
    return runtime;
  }
  if (runtime.context != nullptr) pw.destroyContext(runtime.context);
  pw.destroyThreadLoop(runtime.threadLoop);
  return std::nullopt;
}

// Returns the shared runtime, made on the first call; null when it cannot be made (for good).
// Threading: any thread.
const Runtime* readRuntime(const PipeWireLibrary& pw) {
  static const std::optional<Runtime> runtime = makeRuntime(pw);
  return runtime.has_value() ? &*runtime : nullptr;
}

enum class BoundKind { node, link, client };

NodeState readNodeState(pw_node_state state) {
  switch (state) {
    case PW_NODE_STATE_RUNNING:
      return NodeState::running;
    case PW_NODE_STATE_IDLE:
      return NodeState::idle;
    case PW_NODE_STATE_SUSPENDED:
      return NodeState::suspended;
    default:
      return NodeState::other;  // creating, or in error
  }
}

// Threading: created on the owner's thread; its loop runs on the thread loop's thread, and
// everything else (the destructor) holds the thread loop's lock while it touches the loop.
class PipeWireConnection final : public live::Connection {
 public:
  PipeWireConnection(const PipeWireLibrary& library, live::ConnectionOwner& owner)
      : pw(library), owner(owner), mirror(naming::readSystemNamer(), std::to_string(getpid())) {}
  ~PipeWireConnection() override;
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  // Connects through the shared loop and context; false when any step fails.
  bool start();
  void requestRoundTrip() override;

 private:
  // A proxy bound to a node, link or client, to hear its info events.
  struct Bound {
    PipeWireConnection* self = nullptr;
    GlobalId id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  static void onCoreInfo(void* data, const pw_core_info* info);
  static void onCoreDone(void* data, std::uint32_t id, int seq);
  static void onCoreError(void* data, std::uint32_t id, int seq, int result, const char* message);
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* properties);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onLinkInfo(void* data, const pw_link_info* info);
  static void onClientInfo(void* data, const pw_client_info* info);
  static void onWatchdog(void* data, std::uint64_t expirations);
  static void onGraceEnd(void* data, std::uint64_t expirations);

  static const pw_core_events kCoreEvents;
  static const pw_registry_events kRegistryEvents;
  static const pw_node_events kNodeEvents;
  static const pw_link_events kLinkEvents;
  static const pw_client_events kClientEvents;

  // Connects a core and listens to its registry, with the loop locked.
  bool connect(pw_context* context);
  void bind(GlobalId id, const char* type, std::uint32_t version, BoundKind kind);
  void unbind(Bound& entry);
  // Asks for a round trip unless one is under way: its answer comes after every event the
  // server sent before it.
  void requestSync();
  // Begins or judges the wait for the round trip under way, at the watchdog's time.
  void checkAnswer();
  void publish();
  void lose();
  void setTimer(spa_source* timer, std::optional<Nanoseconds> deadline);

  const PipeWireLibrary& pw;
  live::ConnectionOwner& owner;
  // The shared runtime's, not the connection's own.
  pw_thread_loop* threadLoop = nullptr;
  pw_loop* loop = nullptr;
  const live::ThreadClock* loopClock = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  // Due when the round trip's wait is to begin or to be judged (answers).
  spa_source* watchdog = nullptr;
  spa_source* graceTimer = nullptr;
  live::AnswerWatch answers;
  std::map<GlobalId, std::unique_ptr<Bound>> bound;
  GraphMirror mirror;
  // The round trip under way, if any.
  std::optional<int> pendingSync;
  // Objects bound after the round trip under way was asked for: their first info comes after its
  // answer, so another round trip follows it.
  bool hasBoundSinceSync = false;
  // The first reply came: every object there was at connection is bound.
  bool hasSeenListing = false;
  bool hasIdentified = false;
  bool hasPublished = false;
  bool isLost = false;
};

const pw_core_events PipeWireConnection::kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = &PipeWireConnection::onCoreInfo,
    .done = &PipeWireConnection::onCoreDone,
    .error = &PipeWireConnection::onCoreError,
};

const pw_registry_events PipeWireConnection::kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = &PipeWireConnection::onGlobal,
    .global_remove = &PipeWireConnection::onGlobalRemove,
};

const pw_node_events PipeWireConnection::kNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS,
    .info = &PipeWireConnection::onNodeInfo,
};

const pw_link_events PipeWireConnection::kLinkEvents = {
    .version = PW_VERSION_LINK_EVENTS,
    .info = &PipeWireConnection::onLinkInfo,
};

const pw_client_events PipeWireConnection::kClientEvents = {
    .version = PW_VERSION_CLIENT_EVENTS,
    .info = &PipeWireConnection::onClientInfo,
};

bool PipeWireConnection::start() {
  const Runtime* runtime = readRuntime(pw);
  if (runtime == nullptr) return false;
  threadLoop = runtime->threadLoop;
  loop = runtime->loop;
  loopClock = runtime->loopClock.get();
  pw.lockThreadLoop(threadLoop);
  const bool isConnected = connect(runtime->context);
  pw.unlockThreadLoop(threadLoop);
  return isConnected;
}

bool PipeWireConnection::connect(pw_context* context) {
  const spa_dict clientDictionary = SPA_DICT_INIT_ARRAY(kClientProperties);
  core = pw.connect(context, pw.newProperties(&clientDictionary), 0);
  if (core == nullptr) return false;
  pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry == nullptr) return false;
  pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
  watchdog = pw_loop_add_timer(loop, &PipeWireConnection::onWatchdog, this);
  graceTimer = pw_loop_add_timer(loop, &PipeWireConnection::onGraceEnd, this);
  if (watchdog == nullptr || graceTimer == nullptr) return false;
  // The first round trip's answer follows the server's hello and every existing object.
  requestSync();
  return true;
}

PipeWireConnection::~PipeWireConnection() {
  if (threadLoop == nullptr) return;
  // Once the loop is locked, no callback of this connection's runs, and none comes after.
  pw.lockThreadLoop(threadLoop);
  for (auto& [id, entry] : bound) unbind(*entry);
  bound.clear();
  if (registry != nullptr) {
    spa_hook_remove(&registryListener);
    pw.destroyProxy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core != nullptr) {
    spa_hook_remove(&coreListener);
    pw.disconnect(core);
  }
  for (spa_source* timer : {watchdog, graceTimer}) {
    if (timer != nullptr) pw_loop_destroy_source(loop, timer);
  }
  pw.unlockThreadLoop(threadLoop);
}

void PipeWireConnection::requestRoundTrip() {
  pw.lockThreadLoop(threadLoop);
  // Its answer publishes, as any round trip's does; the watchdog covers it.
  if (!isLost) requestSync();
  pw.unlockThreadLoop(threadLoop);
}

void PipeWireConnection::onCoreInfo(void* data, const pw_core_info*) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (self->isLost) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  if (self->hasIdentified) return;
  self->hasIdentified = true;
  self->owner.identify(*self, live::ServerKind::pipeWire);
}

void PipeWireConnection::onCoreDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (self->isLost) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  if (id != PW_ID_CORE || self->pendingSync != seq) return;
  self->pendingSync.reset();
  self->answers.end();
  self->setTimer(self->watchdog, std::nullopt);
  // Every reply publishes: objects bound since the round trip was asked for have not told their
  // info yet, and simply do not count until they do (after the next reply). Waiting for a reply
  // with nothing newly bound would never end while a client makes and destroys objects without
  // pause, and everything else would wait with it.
  if (self->hasBoundSinceSync) self->requestSync();
  // But the first snapshot waits for the info of the objects listed at connection, which comes
  // with the next reply: without it the server would look empty.
  const bool isFirstReply = !self->hasSeenListing;
  self->hasSeenListing = true;
  if (isFirstReply && self->pendingSync.has_value()) return;
  self->publish();
}

void PipeWireConnection::onCoreError(void* data, std::uint32_t id, int, int result, const char*) {
  auto* self = static_cast<PipeWireConnection*>(data);
  const live::AnswerWatch::Hearing hearing(self->answers);
  // The connection's end comes as -EPIPE on the core, whether the server hung up or refused us.
  // Other errors are answers to requests that raced with a removal, and harmless: a bind to an
  // object that just went ("no global", on the new proxy), then that proxy's destruction
  // ("unknown resource", on the core). Before the server's first answer, any error is a failed
  // handshake.
  if (id == PW_ID_CORE && (result == -EPIPE || !self->hasIdentified)) self->lose();
}

void PipeWireConnection::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                  std::uint32_t, const spa_dict* properties) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (self->isLost) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  const std::string_view kind = type;
  if (kind == PW_TYPE_INTERFACE_Node) {
    self->bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, BoundKind::node);
  } else if (kind == PW_TYPE_INTERFACE_Link) {
    self->bind(id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, BoundKind::link);
  } else if (kind == PW_TYPE_INTERFACE_Client) {
    self->bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, BoundKind::client);
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    // A port's registry properties hold all the mirror reads (node.id, port.direction,
    // port.monitor), and they never change: ports, the most numerous objects, stay unbound.
    self->mirror.updatePort(id, readProperties(properties));
  } else {
    return;
  }
  self->requestSync();
}

void PipeWireConnection::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<PipeWireConnection*>(data);
  if (self->isLost) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  if (const auto found = self->bound.find(id); found != self->bound.end()) {
    self->unbind(*found->second);
    self->bound.erase(found);
  }
  self->mirror.removeGlobal(id);
  self->requestSync();
}

// An info event's properties are whole when its change mask says they changed, and absent
// otherwise; its state is always the present one.
void PipeWireConnection::onNodeInfo(void* data, const pw_node_info* info) {
  auto& entry = *static_cast<Bound*>(data);
  PipeWireConnection& self = *entry.self;
  if (self.isLost) return;
  const live::AnswerWatch::Hearing hearing(self.answers);
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
    self.mirror.updateNodeProperties(entry.id, readProperties(info->props));
  }
  self.mirror.updateNodeState(entry.id, readNodeState(info->state));
  self.requestSync();
}

void PipeWireConnection::onLinkInfo(void* data, const pw_link_info* info) {
  auto& entry = *static_cast<Bound*>(data);
  PipeWireConnection& self = *entry.self;
  if (self.isLost) return;
  const live::AnswerWatch::Hearing hearing(self.answers);
  // A new link goes "init", then "paused" (or "negotiating" and "allocating" on the way), then
  // "active" once data flows; a paused stream's links go back to "paused".
  self.mirror.updateLink(entry.id,
                         {.outputNode = info->output_node_id,
                          .outputPort = info->output_port_id,
                          .inputNode = info->input_node_id,
                          .inputPort = info->input_port_id},
                         info->state == PW_LINK_STATE_ACTIVE);
  self.requestSync();
}

void PipeWireConnection::onClientInfo(void* data, const pw_client_info* info) {
  auto& entry = *static_cast<Bound*>(data);
  PipeWireConnection& self = *entry.self;
  if (self.isLost) return;
  const live::AnswerWatch::Hearing hearing(self.answers);
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
    self.mirror.updateClientProperties(entry.id, readProperties(info->props),
                                       naming::readBoottimeNow());
    self.requestSync();
  }
}

void PipeWireConnection::onWatchdog(void* data, std::uint64_t) {
  static_cast<PipeWireConnection*>(data)->checkAnswer();
}

void PipeWireConnection::onGraceEnd(void* data, std::uint64_t) {
  auto* self = static_cast<PipeWireConnection*>(data);
  // With a round trip under way the mirror may be half updated; its answer publishes.
  if (!self->isLost && !self->pendingSync.has_value()) self->publish();
}

void PipeWireConnection::bind(GlobalId id, const char* type, std::uint32_t version,
                              BoundKind kind) {
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
  if (proxy == nullptr) return;
  auto entry = std::make_unique<Bound>();
  entry->self = this;
  entry->id = id;
  entry->proxy = proxy;
  switch (kind) {
    case BoundKind::node:
      pw_node_add_listener(reinterpret_cast<pw_node*>(proxy), &entry->listener, &kNodeEvents,
                           entry.get());
      break;
    case BoundKind::link:
      pw_link_add_listener(reinterpret_cast<pw_link*>(proxy), &entry->listener, &kLinkEvents,
                           entry.get());
      break;
    case BoundKind::client:
      pw_client_add_listener(reinterpret_cast<pw_client*>(proxy), &entry->listener, &kClientEvents,
                             entry.get());
      break;
  }
  // An ID comes again only after its removal, which unbound the earlier object.
  bound.insert_or_assign(id, std::move(entry));
  hasBoundSinceSync = true;
}

void PipeWireConnection::unbind(Bound& entry) {
  spa_hook_remove(&entry.listener);
  pw.destroyProxy(entry.proxy);
}

void PipeWireConnection::requestSync() {
  if (pendingSync.has_value()) return;
  hasBoundSinceSync = false;
  pendingSync = pw_core_sync(core, PW_ID_CORE, 0);
  // Its wait begins at the loop's next turn, once the request has gone out.
  if (!answers.isAwaiting()) setTimer(watchdog, live::readMonotonicNow());
}

void PipeWireConnection::checkAnswer() {
  if (isLost || !pendingSync.has_value()) return;
  const live::ThreadTimes times = loopClock->read();
  const live::AnswerVerdict verdict = answers.judge(times, !hasPublished);
  if (verdict.isFirstSilence) owner.fallSilent(*this);
  if (verdict.isGivenUp) {
    lose();
    return;
  }
  if (verdict.nextCheckIn.has_value()) setTimer(watchdog, times.now + *verdict.nextCheckIn);
}

void PipeWireConnection::publish() {
  if (!hasIdentified) {
    hasIdentified = true;
    owner.identify(*this, live::ServerKind::pipeWire);
  }
  const GlobalId own = pw.readBoundId(reinterpret_cast<pw_proxy*>(pw.readCoreClient(core)));
  if (own != SPA_ID_INVALID) mirror.setOwnClient(own);
  hasPublished = true;
  owner.publish(*this, mirror.takeSnapshot(live::readMonotonicNow()));
  setTimer(graceTimer, mirror.readNextExpiry());
}

void PipeWireConnection::lose() {
  if (isLost) return;
  isLost = true;
  answers.end();
  setTimer(watchdog, std::nullopt);
  setTimer(graceTimer, std::nullopt);
  owner.lose(*this, true);
}

void PipeWireConnection::setTimer(spa_source* timer, std::optional<Nanoseconds> deadline) {
  // A zero value disarms the timer; a deadline already past fires at once.
  timespec value{};
  if (deadline.has_value()) {
    const Nanoseconds at = std::max<Nanoseconds>(*deadline, 1);
    value = {.tv_sec = time_t(at / kNanosecondsPerSecond),
             .tv_nsec = long(at % kNanosecondsPerSecond)};
  }
  pw_loop_update_timer(loop, timer, &value, nullptr, true);
}

}  // namespace

std::unique_ptr<live::Connection> connectToPipeWire(live::ConnectionOwner& owner) {
  const PipeWireLibrary* library = loadPipeWireLibrary();
  if (library == nullptr) return nullptr;
  auto connection = std::make_unique<PipeWireConnection>(*library, owner);
  if (!connection->start()) return nullptr;
  return connection;
}

live::Backend makePipeWireBackend() {
  // libpipewire knows no way to a server but its sockets: while none of them is a socket, nothing
  // is tried, and libpipewire is not even loaded (a PulseAudio desktop never maps it); a regular
  // file or a directory at the path is no server either. The first socket is watched; the system
  // one, tried after it, is looked for at each backoff step.
  const RemoteEnvironment environment = readRemoteEnvironment();
  std::vector<std::string> sockets = listSocketPaths(environment);
  return {.load = [] { return loadPipeWireLibrary() != nullptr; },
          .connect = &connectToPipeWire,
          .socketPath = findSocketPath(environment),
          .mayAnswer =
              [sockets = std::move(sockets)] {
                return sockets.empty() ||
                       std::any_of(sockets.begin(), sockets.end(), [](const std::string& path) {
                         struct stat status {};
                         return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
                       });
              }};
}

}  // namespace aim::pipewire
