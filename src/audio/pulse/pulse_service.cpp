#include "audio/pulse/pulse_service.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse/server_mirror.h"
#include "audio/pulse/socket_watch.h"

namespace aim {
namespace {

using pulse::ServerMirror;
using pulse::ServerSnapshot;
using pulse::SocketWatch;

// The first read waits this long for the first snapshot: a local server answers a full pass in
// about a millisecond, so a reachable server makes the first report true, and a missing or hung
// one delays it by no more than a person would notice at start-up.
constexpr auto kStartupWait = std::chrono::milliseconds(500);
// Reconnect backoff: a restarted server is found within a tenth of a second; while none answers
// and nothing tells when one might (no socket to watch, or a server that was reached but failed
// the attempt), the service wakes at most once every few seconds.
constexpr pa_usec_t kFirstRetryDelay = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLastRetryDelay = 3 * PA_USEC_PER_SEC;
// While the socket's directory is watched and the socket could not be reached, a server that
// starts wakes the service through the watch; the backoff then only catches a server that libpulse
// finds some other way (a configuration file, the system-wide socket), so it may be rare.
constexpr pa_usec_t kWatchedLastRetryDelay = 30 * PA_USEC_PER_SEC;
// A stopped (hung) server leaves a handshake or a listing waiting forever: past this, the
// connection is abandoned and tried again.
constexpr pa_usec_t kHandshakeTimeout = 2 * PA_USEC_PER_SEC;

constexpr char kClientName[] = "audio-input-monitor";
constexpr char kApplicationId[] = "org.audio-input-monitor";
// PipeWire marks a level meter's stream with this property; PulseAudio gives it this resampler.
constexpr char kMonitorStreamProperty[] = "stream.monitor";
constexpr char kPeakResampler[] = "peaks";

constexpr auto kSubscriptionMask =
    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                           PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);

// Returns a property's value as the bytes the server holds, so that a value that is not valid
// text stays present (and a less trusted property does not stand in for it); empty when absent.
std::string readProperty(const pa_proplist* properties, const char* key) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (properties == nullptr || pa_proplist_get(properties, key, &data, &size) != 0) return {};
  // A text value is stored with its terminating NUL, which is not part of it.
  std::string value(static_cast<const char*>(data), size);
  if (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

live::Identity readIdentity(const pa_proplist* properties) {
  live::Identity identity;
  for (const live::IdentityProperty& property : live::kIdentityProperties) {
    identity.*property.field = readProperty(properties, property.key);
  }
  return identity;
}

bool isLevelMeter(const pa_source_output_info& info) {
  const bool isPeakResampled =
      info.resample_method != nullptr && std::strcmp(info.resample_method, kPeakResampler) == 0;
  return isPeakResampled || readProperty(info.proplist, kMonitorStreamProperty) == "true";
}

void applySink(ServerMirror& mirror, const pa_sink_info& info) {
  mirror.updateSink(info.index, info.state == PA_SINK_RUNNING);
}

void applySource(ServerMirror& mirror, const pa_source_info& info) {
  mirror.updateSource(info.index, info.monitor_of_sink != PA_INVALID_INDEX);
}

void applyClient(ServerMirror& mirror, const pa_client_info& info) {
  mirror.updateClient(info.index, readIdentity(info.proplist));
}

void applyRecording(ServerMirror& mirror, const pa_source_output_info& info) {
  const auto readIndex = [](std::uint32_t index) {
    return index == PA_INVALID_INDEX ? std::nullopt : std::optional<pulse::ServerIndex>(index);
  };
  mirror.updateRecording(info.index, {.client = readIndex(info.client),
                                      .source = readIndex(info.source),
                                      .isCorked = info.corked != 0,
                                      .isLevelMeter = isLevelMeter(info),
                                      .identity = readIdentity(info.proplist)});
}

Nanoseconds readMonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

timeval readDeadline(pa_usec_t delay) {
  timeval deadline{};
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, delay);
  return deadline;
}

struct Registration {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address;
  WorkQueue* queue = nullptr;
  AudioObjectPropertyListenerBlock listener;
  // Cleared on removal; a delivery already queued checks it before calling the listener.
  std::shared_ptr<std::atomic<bool>> isLive;
};

}  // namespace

// The connection to the server and the state published from it.
// Threading: the mirror, the context, the timers and the socket watch belong to the main-loop
// thread (or to a thread holding the main-loop lock); the snapshot, the start-up flag and the
// registrations each have a mutex of their own, and none of those is held while taking another.
class PulseAudioService::Connection {
 public:
  Connection();
  ~Connection();

  // Returns the last published snapshot; the first call waits for the first one, briefly.
  std::shared_ptr<const ServerSnapshot> readSnapshot();
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       WorkQueue& queue, const AudioObjectPropertyListenerBlock& listener);
  OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                          WorkQueue& queue, const AudioObjectPropertyListenerBlock& listener);

 private:
  template <typename Info, void (*apply)(ServerMirror&, const Info&)>
  static void onInfo(pa_context* context, const Info* info, int isLast, void* userdata);
  static void onStateChange(pa_context* context, void* userdata);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                      void* userdata);
  static void onRetryTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
  static void onWatchdogTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
  static void onGraceTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
  static void onSocketEvent(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t,
                            void* userdata);

  void connect();
  void startListing();
  void handleEvent(pa_subscription_event_type_t type, std::uint32_t index);
  void abandon();
  void dropContext();
  void startWatching();
  void stopWatching();
  void wake();
  void track(pa_operation* operation);
  void publishIfComplete();
  void publish(std::shared_ptr<const ServerSnapshot> next);
  void notify(const std::vector<live::PropertyChange>& changes);
  std::shared_ptr<const ServerSnapshot> readPublished();

  pa_threaded_mainloop* mainloop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  pa_time_event* retryTimer = nullptr;
  pa_time_event* watchdog = nullptr;
  // Due when a stream's relink grace ends, so that a stream that was not relinked stops counting.
  pa_time_event* graceTimer = nullptr;
  pa_usec_t retryDelay = kFirstRetryDelay;
  // The socket libpulse connects to, read once at start; nothing when it is not a local file.
  const std::optional<std::string> socketPath =
      pulse::findSocketPath(pulse::readServerEnvironment());
  // Present only while no connection is up, so that a connected service never wakes for it.
  std::unique_ptr<SocketWatch> socketWatch;
  pa_io_event* socketEvent = nullptr;
  // The attempt got through to a server (which then hung, refused or dropped it): no file event
  // will tell when that server recovers, so the backoff stays short.
  bool hasReachedServer = false;
  // The socket may have appeared during an attempt: if that attempt fails, try again at once.
  bool isWakePending = false;
  ServerMirror mirror;
  int pendingReplies = 0;
  // Subscribed and listed: once the replies are in, the mirror is a true picture.
  bool isListed = false;

  std::mutex snapshotMutex;
  std::shared_ptr<const ServerSnapshot> snapshot = std::make_shared<ServerSnapshot>();

  const std::chrono::steady_clock::time_point startupDeadline =
      std::chrono::steady_clock::now() + kStartupWait;
  std::mutex startupMutex;
  std::condition_variable startupSettled;
  bool hasPublished = false;
  std::atomic<bool> isStartupOver{false};

  std::mutex registrationsMutex;
  std::vector<Registration> registrations;
};

PulseAudioService::Connection::Connection() {
  mainloop = pa_threaded_mainloop_new();
  if (mainloop == nullptr) return;
  pa_threaded_mainloop_set_name(mainloop, "aim-pulse");
  api = pa_threaded_mainloop_get_api(mainloop);
  pa_threaded_mainloop_lock(mainloop);
  retryTimer = api->time_new(api, nullptr, &Connection::onRetryTime, this);
  watchdog = api->time_new(api, nullptr, &Connection::onWatchdogTime, this);
  graceTimer = api->time_new(api, nullptr, &Connection::onGraceTime, this);
  // Watching before the first attempt leaves no moment in which a new socket goes unseen.
  startWatching();
  connect();
  pa_threaded_mainloop_unlock(mainloop);
  if (pa_threaded_mainloop_start(mainloop) < 0) {
    // Without its thread the service stays an empty system; nothing waits for it.
    pa_threaded_mainloop_lock(mainloop);
    dropContext();
    stopWatching();
    pa_threaded_mainloop_unlock(mainloop);
    publish(std::make_shared<ServerSnapshot>());
  }
}

PulseAudioService::Connection::~Connection() {
  if (mainloop != nullptr) {
    pa_threaded_mainloop_lock(mainloop);
    dropContext();
    stopWatching();
    api->time_free(retryTimer);
    api->time_free(watchdog);
    api->time_free(graceTimer);
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
  }
  std::lock_guard lock(registrationsMutex);
  for (Registration& registration : registrations) registration.isLive->store(false);
}

std::shared_ptr<const ServerSnapshot> PulseAudioService::Connection::readSnapshot() {
  if (!isStartupOver.load(std::memory_order_acquire)) {
    std::unique_lock lock(startupMutex);
    startupSettled.wait_until(lock, startupDeadline, [this] { return hasPublished; });
    isStartupOver.store(true, std::memory_order_release);
  }
  return readPublished();
}

std::shared_ptr<const ServerSnapshot> PulseAudioService::Connection::readPublished() {
  std::lock_guard lock(snapshotMutex);
  return snapshot;
}

OSStatus PulseAudioService::Connection::addListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  if (listener == nullptr || !*listener) return kAudioHardwareIllegalOperationError;
  // An object ID can only come from an earlier read, so the published state suffices.
  const OSStatus status = readPublished()->checkListenable(object, address);
  if (status != kAudioHardwareNoError) return status;
  std::lock_guard lock(registrationsMutex);
  registrations.push_back({.object = object,
                           .address = address,
                           .queue = &queue,
                           .listener = listener,
                           .isLive = std::make_shared<std::atomic<bool>>(true)});
  return kAudioHardwareNoError;
}

OSStatus PulseAudioService::Connection::removeListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  std::lock_guard lock(registrationsMutex);
  const auto found =
      std::find_if(registrations.begin(), registrations.end(), [&](const Registration& entry) {
        return entry.object == object && entry.address == address && entry.queue == &queue &&
               entry.listener == listener;
      });
  if (found == registrations.end()) return kAudioHardwareIllegalOperationError;
  found->isLive->store(false);
  registrations.erase(found);
  return kAudioHardwareNoError;
}

template <typename Info, void (*apply)(ServerMirror&, const Info&)>
void PulseAudioService::Connection::onInfo(pa_context* context, const Info* info, int isLast,
                                           void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (context != self->context) return;
  // The last call ends the reply, after the entries or alone on an error such as "no such
  // entity", which only means the object went away in between.
  if (isLast != 0) {
    --self->pendingReplies;
    self->publishIfComplete();
    return;
  }
  apply(self->mirror, *info);
}

void PulseAudioService::Connection::onStateChange(pa_context* context, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (context != self->context) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_AUTHORIZING:
      self->hasReachedServer = true;
      break;
    case PA_CONTEXT_READY:
      self->startListing();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->abandon();
      break;
    default:
      break;
  }
}

void PulseAudioService::Connection::onEvent(pa_context* context, pa_subscription_event_type_t type,
                                            std::uint32_t index, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (context == self->context) self->handleEvent(type, index);
}

void PulseAudioService::Connection::onRetryTime(pa_mainloop_api*, pa_time_event*, const timeval*,
                                                void* userdata) {
  static_cast<Connection*>(userdata)->connect();
}

void PulseAudioService::Connection::onWatchdogTime(pa_mainloop_api*, pa_time_event*, const timeval*,
                                                   void* userdata) {
  static_cast<Connection*>(userdata)->abandon();
}

void PulseAudioService::Connection::onGraceTime(pa_mainloop_api*, pa_time_event*, const timeval*,
                                                void* userdata) {
  static_cast<Connection*>(userdata)->publishIfComplete();
}

void PulseAudioService::Connection::onSocketEvent(pa_mainloop_api*, pa_io_event*, int,
                                                  pa_io_event_flags_t, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (self->socketWatch->readEvents()) self->wake();
  if (!self->socketWatch->isWatching()) {
    // inotify refused the directory the watch had to move to: the backoff alone remains, and
    // starts again short rather than from the long step it was on.
    self->stopWatching();
    self->wake();
  }
}

void PulseAudioService::Connection::connect() {
  hasReachedServer = false;
  isWakePending = false;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kClientName);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, kApplicationId);
  context = pa_context_new_with_proplist(api, kClientName, properties);
  pa_proplist_free(properties);
  if (context == nullptr) {
    abandon();
    return;
  }
  pa_context_set_state_callback(context, &Connection::onStateChange, this);
  pa_context_set_subscribe_callback(context, &Connection::onEvent, this);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // A missing or refusing socket fails inside the call, through the state callback, which has
    // abandoned the context already: planning the retry twice would double the backoff twice.
    if (context != nullptr) abandon();
    return;
  }
  const timeval deadline = readDeadline(kHandshakeTimeout);
  api->time_restart(watchdog, &deadline);
}

void PulseAudioService::Connection::startListing() {
  retryDelay = kFirstRetryDelay;
  stopWatching();
  mirror.setOwnClient(pa_context_get_index(context));
  // Subscribing first means that nothing changes unseen between a list and the first event.
  pa_operation* subscription = pa_context_subscribe(context, kSubscriptionMask, nullptr, nullptr);
  if (subscription != nullptr) pa_operation_unref(subscription);
  track(pa_context_get_sink_info_list(context, &onInfo<pa_sink_info, applySink>, this));
  track(pa_context_get_source_info_list(context, &onInfo<pa_source_info, applySource>, this));
  track(pa_context_get_client_info_list(context, &onInfo<pa_client_info, applyClient>, this));
  track(pa_context_get_source_output_info_list(
      context, &onInfo<pa_source_output_info, applyRecording>, this));
  isListed = true;
}

void PulseAudioService::Connection::handleEvent(pa_subscription_event_type_t type,
                                                std::uint32_t index) {
  const bool isRemoval = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (isRemoval) {
        mirror.removeSink(index);
      } else {
        track(pa_context_get_sink_info_by_index(context, index, &onInfo<pa_sink_info, applySink>,
                                                this));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (isRemoval) {
        mirror.removeSource(index);
      } else {
        track(pa_context_get_source_info_by_index(context, index,
                                                  &onInfo<pa_source_info, applySource>, this));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      // On PulseAudio a new client's properties are placeholders; its CHANGE brings them.
      if (isRemoval) {
        mirror.removeClient(index);
      } else {
        track(
            pa_context_get_client_info(context, index, &onInfo<pa_client_info, applyClient>, this));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (isRemoval) {
        mirror.removeRecording(index);
      } else {
        track(pa_context_get_source_output_info(
            context, index, &onInfo<pa_source_output_info, applyRecording>, this));
      }
      break;
    default:
      return;
  }
  publishIfComplete();
}

void PulseAudioService::Connection::abandon() {
  dropContext();
  mirror = ServerMirror();
  pendingReplies = 0;
  isListed = false;
  publish(std::make_shared<ServerSnapshot>());
  startWatching();
  if (isWakePending) {
    isWakePending = false;
    retryDelay = kFirstRetryDelay;
    const timeval now = readDeadline(0);
    api->time_restart(retryTimer, &now);
    return;
  }
  const pa_usec_t lastDelay =
      socketWatch != nullptr && !hasReachedServer ? kWatchedLastRetryDelay : kLastRetryDelay;
  const pa_usec_t delay = std::min(retryDelay, lastDelay);
  const timeval deadline = readDeadline(delay);
  api->time_restart(retryTimer, &deadline);
  retryDelay = std::min(delay * 2, lastDelay);
}

void PulseAudioService::Connection::startWatching() {
  if (socketWatch != nullptr || !socketPath.has_value()) return;
  auto watch = std::make_unique<SocketWatch>(*socketPath);
  if (!watch->isWatching()) return;
  socketEvent =
      api->io_new(api, watch->readFd(), PA_IO_EVENT_INPUT, &Connection::onSocketEvent, this);
  if (socketEvent != nullptr) socketWatch = std::move(watch);
}

void PulseAudioService::Connection::stopWatching() {
  if (socketEvent != nullptr) api->io_free(socketEvent);
  socketEvent = nullptr;
  socketWatch.reset();
}

void PulseAudioService::Connection::wake() {
  // An attempt under way has its answer coming; it is repeated at once if it fails.
  if (context != nullptr) {
    isWakePending = true;
    return;
  }
  retryDelay = kFirstRetryDelay;
  const timeval now = readDeadline(0);
  api->time_restart(retryTimer, &now);
}

void PulseAudioService::Connection::dropContext() {
  api->time_restart(watchdog, nullptr);
  api->time_restart(graceTimer, nullptr);
  if (context == nullptr) return;
  // libpulse holds its own reference while it runs a context's callback, so this is safe
  // from inside one; cancelling the operations means none of their callbacks comes later.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  context = nullptr;
}

void PulseAudioService::Connection::track(pa_operation* operation) {
  // A null operation means the context has failed; its state callback follows.
  if (operation == nullptr) return;
  ++pendingReplies;
  pa_operation_unref(operation);
}

void PulseAudioService::Connection::publishIfComplete() {
  if (!isListed || pendingReplies > 0) return;
  api->time_restart(watchdog, nullptr);
  const Nanoseconds now = readMonotonicNanoseconds();
  publish(mirror.takeSnapshot(now));
  const std::optional<Nanoseconds> expiry = mirror.readNextExpiry();
  if (!expiry.has_value()) {
    api->time_restart(graceTimer, nullptr);
    return;
  }
  const timeval deadline = readDeadline(pa_usec_t((*expiry - now + 999) / 1000));
  api->time_restart(graceTimer, &deadline);
}

void PulseAudioService::Connection::publish(std::shared_ptr<const ServerSnapshot> next) {
  std::shared_ptr<const ServerSnapshot> previous;
  {
    std::lock_guard lock(snapshotMutex);
    previous = std::exchange(snapshot, next);
  }
  {
    std::lock_guard lock(startupMutex);
    hasPublished = true;
  }
  startupSettled.notify_all();
  notify(live::listChanges(*previous, *next));
}

void PulseAudioService::Connection::notify(const std::vector<live::PropertyChange>& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(registrationsMutex);
  for (const live::PropertyChange& change : changes) {
    for (const Registration& registration : registrations) {
      if (registration.object != change.object ||
          registration.address.mSelector != change.selector) {
        continue;
      }
      registration.queue->submit([listener = registration.listener, isLive = registration.isLive,
                                  address = registration.address] {
        if (isLive->load()) (*listener)(1, &address);
      });
    }
  }
}

PulseAudioService::PulseAudioService() : connection(std::make_unique<Connection>()) {}

PulseAudioService::~PulseAudioService() = default;

OSStatus PulseAudioService::getPropertyDataSize(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::uint32_t, const void*, std::uint32_t& size) {
  return connection->readSnapshot()->readSize(object, address, size);
}

OSStatus PulseAudioService::getPropertyData(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            std::uint32_t, const void*, std::uint32_t& size,
                                            void* data) {
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  return connection->readSnapshot()->readData(object, address, size, data);
}

OSStatus PulseAudioService::addPropertyListenerBlock(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  return connection->addListener(object, address, queue, listener);
}

OSStatus PulseAudioService::removePropertyListenerBlock(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  return connection->removeListener(object, address, queue, listener);
}

}  // namespace aim
