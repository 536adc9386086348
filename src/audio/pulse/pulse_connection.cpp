#include "audio/pulse/pulse_connection.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "audio/live/answer_watch.h"
#include "audio/live/identity.h"
#include "audio/naming/namer.h"
#include "audio/naming/process_reader.h"
#include "audio/pulse/pulse_library.h"
#include "audio/pulse/server_mirror.h"
#include "audio/pulse/socket_path.h"

namespace aim::pulse {
namespace {

// PipeWire marks a level meter's stream with this property; PulseAudio gives it this resampler.
constexpr char kMonitorStreamProperty[] = "stream.monitor";
constexpr char kPeakResampler[] = "peaks";
// PipeWire's pulse server names itself "PulseAudio (on PipeWire <version>)".
constexpr char kPipeWireMark[] = "PipeWire";

constexpr auto kSubscriptionMask =
    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                           PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);

// Threading: the mirror, the context and the timers belong to the main-loop thread, or to a
// thread that holds the main-loop lock.
class PulseConnection final : public live::Connection {
 public:
  PulseConnection(const PulseLibrary& library, live::ConnectionOwner& owner);
  ~PulseConnection() override;

  // Connects; false when the attempt failed at once (the owner is not told).
  bool start();
  void requestRoundTrip() override;

 private:
  template <typename Info, void (PulseConnection::*apply)(const Info&)>
  static void onInfo(pa_context* context, const Info* info, int isLast, void* userdata);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
  static void onRoundTrip(pa_context* context, const pa_server_info* info, void* userdata);
  static void onStateChange(pa_context* context, void* userdata);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                      void* userdata);
  static void onWatchdogTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);
  static void onGraceTime(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata);

  std::string readProperty(const pa_proplist* properties, const char* key) const;
  live::Identity readIdentity(const pa_proplist* properties) const;
  void applySink(const pa_sink_info& info);
  void applySource(const pa_source_info& info);
  void applyClient(const pa_client_info& info);
  void applyRecording(const pa_source_output_info& info);

  void startListing();
  void handleEvent(pa_subscription_event_type_t type, std::uint32_t index);
  // An answer is awaited from now on: the watchdog begins its wait at the loop's next turn, once
  // the request has gone out, and judges it from then on.
  void awaitAnswer();
  void endAwaiting();
  // Begins or judges the wait, at the watchdog's time.
  void checkAnswer();
  void lose();
  void dropContext();
  void track(pa_operation* operation);
  void endReply();
  void publishIfComplete();
  // Returns the time of day delay from now, as libpulse's timers take it.
  timeval readDeadline(Nanoseconds delay) const;

  const PulseLibrary& lib;
  live::ConnectionOwner& owner;
  pa_threaded_mainloop* mainloop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;
  // Due when the awaited answer's wait is to begin or to be judged (answers).
  pa_time_event* watchdog = nullptr;
  // Due when a stream's relink grace ends, so that a stream that was not relinked stops counting.
  pa_time_event* graceTimer = nullptr;
  ServerMirror mirror;
  // The loop thread's clock, opened at its first turn, and how the answer awaited is waited for.
  live::ThreadClock loopClock;
  live::AnswerWatch answers;
  bool isAnswerAwaited = false;
  int pendingReplies = 0;
  // Subscribed and listed: once the replies are in, the mirror is a true picture.
  bool isListed = false;
  // The handshake got through to a server (which may then hang, refuse or drop it).
  bool hasReachedServer = false;
  // Still inside start(): a failure then is start()'s answer, not news for the owner.
  bool isStarting = true;
  // Published once: the watchdog then covers only the round trips the owner asks for.
  bool hasPublished = false;
  // A round trip asked by the owner is under way; the watchdog covers it. Apart from the replies
  // a publication waits for.
  bool isRoundTripPending = false;
  bool isLost = false;
};

PulseConnection::PulseConnection(const PulseLibrary& library, live::ConnectionOwner& owner)
    : lib(library), owner(owner), mirror(naming::readSystemNamer()) {}

bool PulseConnection::start() {
  mainloop = lib.pa_threaded_mainloop_new();
  if (mainloop == nullptr) return false;
  lib.pa_threaded_mainloop_set_name(mainloop, "aim-pulse");
  api = lib.pa_threaded_mainloop_get_api(mainloop);
  lib.pa_threaded_mainloop_lock(mainloop);
  watchdog = api->time_new(api, nullptr, &PulseConnection::onWatchdogTime, this);
  graceTimer = api->time_new(api, nullptr, &PulseConnection::onGraceTime, this);
  pa_proplist* properties = lib.pa_proplist_new();
  lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, live::kClientName);
  lib.pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, live::kApplicationId);
  context = lib.pa_context_new_with_proplist(api, live::kClientName, properties);
  lib.pa_proplist_free(properties);
  if (context != nullptr) {
    lib.pa_context_set_state_callback(context, &PulseConnection::onStateChange, this);
    lib.pa_context_set_subscribe_callback(context, &PulseConnection::onEvent, this);
    // A missing or refusing socket fails inside the call, through the state callback.
    if (lib.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      isLost = true;
  }
  const bool isStarted = context != nullptr && !isLost;
  // The handshake and the first listing.
  if (isStarted) awaitAnswer();
  isStarting = false;
  lib.pa_threaded_mainloop_unlock(mainloop);
  return isStarted && lib.pa_threaded_mainloop_start(mainloop) >= 0;
}

PulseConnection::~PulseConnection() {
  if (mainloop == nullptr) return;
  lib.pa_threaded_mainloop_lock(mainloop);
  dropContext();
  if (watchdog != nullptr) api->time_free(watchdog);
  if (graceTimer != nullptr) api->time_free(graceTimer);
  lib.pa_threaded_mainloop_unlock(mainloop);
  lib.pa_threaded_mainloop_stop(mainloop);
  lib.pa_threaded_mainloop_free(mainloop);
}

std::string PulseConnection::readProperty(const pa_proplist* properties, const char* key) const {
  // The bytes the server holds, so that a value that is not valid text stays present (and a less
  // trusted property does not stand in for it), clipped as the mirror keeps them; empty when
  // absent.
  const void* data = nullptr;
  std::size_t size = 0;
  if (properties == nullptr || lib.pa_proplist_get(properties, key, &data, &size) != 0) return {};
  // A text value is stored with its terminating NUL, which is not part of it.
  std::string_view value(static_cast<const char*>(data), size);
  if (value.ends_with('\0')) value.remove_suffix(1);
  return live::clipIdentityValue(value);
}

live::Identity PulseConnection::readIdentity(const pa_proplist* properties) const {
  live::Identity identity;
  for (const live::IdentityProperty& property : live::kIdentityProperties) {
    identity.*property.field = readProperty(properties, property.key);
  }
  return identity;
}

void PulseConnection::applySink(const pa_sink_info& info) {
  mirror.updateSink(info.index, info.state == PA_SINK_RUNNING);
}

void PulseConnection::applySource(const pa_source_info& info) {
  mirror.updateSource(info.index, info.monitor_of_sink != PA_INVALID_INDEX);
}

void PulseConnection::applyClient(const pa_client_info& info) {
  mirror.updateClient(info.index, readIdentity(info.proplist), naming::readBoottimeNow());
}

void PulseConnection::applyRecording(const pa_source_output_info& info) {
  const auto readIndex = [](std::uint32_t index) {
    return index == PA_INVALID_INDEX ? std::nullopt : std::optional<ServerIndex>(index);
  };
  const bool isPeakResampled =
      info.resample_method != nullptr && std::strcmp(info.resample_method, kPeakResampler) == 0;
  mirror.updateRecording(
      info.index, {.client = readIndex(info.client),
                   .source = readIndex(info.source),
                   .isCorked = info.corked != 0,
                   .isLevelMeter = isPeakResampled ||
                                   readProperty(info.proplist, kMonitorStreamProperty) == "true",
                   .identity = readIdentity(info.proplist)});
}

template <typename Info, void (PulseConnection::*apply)(const Info&)>
void PulseConnection::onInfo(pa_context* context, const Info* info, int isLast, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (context != self->context) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  // The last call ends the reply, after the entries or alone on an error such as "no such
  // entity", which only means the object went away in between.
  if (isLast != 0) {
    self->endReply();
    return;
  }
  (self->*apply)(*info);
}

void PulseConnection::onServerInfo(pa_context* context, const pa_server_info* info,
                                   void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (context != self->context) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  const bool isPipeWire = info != nullptr && info->server_name != nullptr &&
                          std::strstr(info->server_name, kPipeWireMark) != nullptr;
  self->owner.identify(*self,
                       isPipeWire ? live::ServerKind::pipeWire : live::ServerKind::pulseAudio);
  self->endReply();
}

void PulseConnection::requestRoundTrip() {
  lib.pa_threaded_mainloop_lock(mainloop);
  // Before the first publication, the watchdog already covers the handshake and the listing.
  if (!isLost && hasPublished && !isRoundTripPending) {
    pa_operation* operation =
        lib.pa_context_get_server_info(context, &PulseConnection::onRoundTrip, this);
    // A null operation means the context has failed; its state callback follows.
    if (operation != nullptr) {
      lib.pa_operation_unref(operation);
      isRoundTripPending = true;
      awaitAnswer();
    }
  }
  lib.pa_threaded_mainloop_unlock(mainloop);
}

void PulseConnection::onRoundTrip(pa_context* context, const pa_server_info*, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (context != self->context) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  self->isRoundTripPending = false;
  // Replies for a publication, if any are awaited, are still covered.
  if (self->pendingReplies == 0) self->endAwaiting();
}

void PulseConnection::onStateChange(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (context != self->context) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  switch (self->lib.pa_context_get_state(context)) {
    case PA_CONTEXT_AUTHORIZING:
      self->hasReachedServer = true;
      break;
    case PA_CONTEXT_READY:
      self->startListing();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->lose();
      break;
    default:
      break;
  }
}

void PulseConnection::onEvent(pa_context* context, pa_subscription_event_type_t type,
                              std::uint32_t index, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (context != self->context) return;
  const live::AnswerWatch::Hearing hearing(self->answers);
  self->handleEvent(type, index);
}

void PulseConnection::onWatchdogTime(pa_mainloop_api*, pa_time_event*, const timeval*,
                                     void* userdata) {
  static_cast<PulseConnection*>(userdata)->checkAnswer();
}

void PulseConnection::onGraceTime(pa_mainloop_api*, pa_time_event*, const timeval*,
                                  void* userdata) {
  static_cast<PulseConnection*>(userdata)->publishIfComplete();
}

void PulseConnection::startListing() {
  mirror.setOwnClient(lib.pa_context_get_index(context));
  // Subscribing first means that nothing changes unseen between a list and the first event.
  pa_operation* subscription =
      lib.pa_context_subscribe(context, kSubscriptionMask, nullptr, nullptr);
  if (subscription != nullptr) lib.pa_operation_unref(subscription);
  track(lib.pa_context_get_server_info(context, &PulseConnection::onServerInfo, this));
  track(lib.pa_context_get_sink_info_list(
      context, &onInfo<pa_sink_info, &PulseConnection::applySink>, this));
  track(lib.pa_context_get_source_info_list(
      context, &onInfo<pa_source_info, &PulseConnection::applySource>, this));
  track(lib.pa_context_get_client_info_list(
      context, &onInfo<pa_client_info, &PulseConnection::applyClient>, this));
  track(lib.pa_context_get_source_output_info_list(
      context, &onInfo<pa_source_output_info, &PulseConnection::applyRecording>, this));
  isListed = true;
}

void PulseConnection::handleEvent(pa_subscription_event_type_t type, std::uint32_t index) {
  const bool isRemoval = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (isRemoval) {
        mirror.removeSink(index);
      } else {
        track(lib.pa_context_get_sink_info_by_index(
            context, index, &onInfo<pa_sink_info, &PulseConnection::applySink>, this));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (isRemoval) {
        mirror.removeSource(index);
      } else {
        track(lib.pa_context_get_source_info_by_index(
            context, index, &onInfo<pa_source_info, &PulseConnection::applySource>, this));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      // On PulseAudio a new client's properties are placeholders; its CHANGE brings them.
      if (isRemoval) {
        mirror.removeClient(index);
      } else {
        track(lib.pa_context_get_client_info(
            context, index, &onInfo<pa_client_info, &PulseConnection::applyClient>, this));
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (isRemoval) {
        mirror.removeRecording(index);
      } else {
        // Read back below: a stream that goes before its change is read is taken as stopped.
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE) {
          mirror.expectRecordingUpdate(index);
        }
        track(lib.pa_context_get_source_output_info(
            context, index, &onInfo<pa_source_output_info, &PulseConnection::applyRecording>,
            this));
      }
      break;
    default:
      return;
  }
  publishIfComplete();
}

void PulseConnection::awaitAnswer() {
  isAnswerAwaited = true;
  if (answers.isAwaiting()) return;
  const timeval now = readDeadline(0);
  api->time_restart(watchdog, &now);
}

void PulseConnection::endAwaiting() {
  isAnswerAwaited = false;
  answers.end();
  api->time_restart(watchdog, nullptr);
}

void PulseConnection::checkAnswer() {
  if (isLost || !isAnswerAwaited) return;
  if (!loopClock.isOpen()) loopClock.open();
  const live::AnswerVerdict verdict = answers.judge(loopClock.read(), !hasPublished);
  if (verdict.isFirstSilence) owner.fallSilent(*this);
  if (verdict.isGivenUp) {
    lose();
    return;
  }
  if (!verdict.nextCheckIn.has_value()) return;
  const timeval deadline = readDeadline(*verdict.nextCheckIn);
  api->time_restart(watchdog, &deadline);
}

void PulseConnection::lose() {
  if (isLost) return;
  isLost = true;
  dropContext();
  if (!isStarting) owner.lose(*this, hasReachedServer);
}

void PulseConnection::dropContext() {
  isAnswerAwaited = false;
  answers.end();
  if (watchdog != nullptr) api->time_restart(watchdog, nullptr);
  if (graceTimer != nullptr) api->time_restart(graceTimer, nullptr);
  if (context == nullptr) return;
  // libpulse holds its own reference while it runs a context's callback, so this is safe
  // from inside one; cancelling the operations means none of their callbacks comes later.
  lib.pa_context_set_state_callback(context, nullptr, nullptr);
  lib.pa_context_set_subscribe_callback(context, nullptr, nullptr);
  lib.pa_context_disconnect(context);
  lib.pa_context_unref(context);
  context = nullptr;
}

void PulseConnection::track(pa_operation* operation) {
  // A null operation means the context has failed; its state callback follows.
  if (operation == nullptr) return;
  ++pendingReplies;
  lib.pa_operation_unref(operation);
}

void PulseConnection::endReply() {
  --pendingReplies;
  publishIfComplete();
}

void PulseConnection::publishIfComplete() {
  if (!isListed || pendingReplies > 0 || isLost) return;
  if (!isRoundTripPending) endAwaiting();
  const Nanoseconds now = live::readMonotonicNow();
  hasPublished = true;
  owner.publish(*this, mirror.takeSnapshot(now));
  const std::optional<Nanoseconds> expiry = mirror.readNextExpiry();
  if (!expiry.has_value()) {
    api->time_restart(graceTimer, nullptr);
    return;
  }
  const timeval deadline = readDeadline(*expiry - now);
  api->time_restart(graceTimer, &deadline);
}

timeval PulseConnection::readDeadline(Nanoseconds delay) const {
  timeval deadline{};
  lib.pa_gettimeofday(&deadline);
  // Rounded up: a timer due a little early would find its time not yet come.
  lib.pa_timeval_add(&deadline, pa_usec_t((std::max<Nanoseconds>(delay, 0) + 999) / 1000));
  return deadline;
}

}  // namespace

std::unique_ptr<live::Connection> connectToPulse(live::ConnectionOwner& owner) {
  const PulseLibrary* library = loadPulseLibrary();
  if (library == nullptr) return nullptr;
  auto connection = std::make_unique<PulseConnection>(*library, owner);
  if (!connection->start()) return nullptr;
  return connection;
}

live::Backend makePulseBackend() {
  // libpulse may also find a server without a socket here (a configuration file, the system-wide
  // socket), so attempts go on while the socket is missing.
  return {.load = [] { return loadPulseLibrary() != nullptr; },
          .connect = &connectToPulse,
          .socketPath = findSocketPath(readServerEnvironment())};
}

}  // namespace aim::pulse
