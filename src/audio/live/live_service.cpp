#include "audio/live/live_service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/live/server_choice.h"
#include "audio/live/snapshot.h"
#include "audio/live/socket_watch.h"
#include "frame/passing_thread.h"

namespace aim::live {
namespace {

using Clock = std::chrono::steady_clock;

// A device read as running means that the monitor looks again (its 3 s poll, or a refresh): each
// such read asks the served server for a round trip, at most this often, so that a stopped server
// is given up within the connection's reply timeout even when nothing else was asked of it. Under
// the poll's period, so that every tick asks.
constexpr Nanoseconds kRoundTripInterval = 1'000'000'000;
// After a failed poll (the kernel short of memory for its table, say), the service looks again
// after this pause: it neither spins nor stops for good, and news waits no longer than a blink.
constexpr auto kPollFailurePause = std::chrono::milliseconds(100);

constexpr std::size_t kBackendCount = 2;
// The service's own thread, which decides, connects and watches.
constexpr char kThreadName[] = "aim-audio";

std::size_t indexOf(BackendId id) { return id == BackendId::pipeWire ? 0 : 1; }

Nanoseconds readNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What tells one file at a socket's path from another: it changes whenever the socket's watch
// would report it (made again, renamed into place, its attributes set).
struct SocketStamp {
  dev_t device = 0;
  ino_t inode = 0;
  Nanoseconds changedAt = 0;
  friend bool operator==(const SocketStamp&, const SocketStamp&) = default;
};

// Returns the stamp of the file at path; nothing when there is none.
std::optional<SocketStamp> readSocketStamp(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return SocketStamp{
      .device = status.st_dev,
      .inode = status.st_ino,
      .changedAt = Nanoseconds(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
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

// Threading: the slots, the choice and the publication are guarded by mutex; the socket watches
// and the wake-up descriptor belong to the service's thread. The snapshot, the start-up flag and
// the registrations each have a mutex of their own, taken after mutex when both are held, so that
// reads never wait for the service's decisions; a read asks for a round trip through atomics.
class LiveAudioService::Engine {
 public:
  explicit Engine(Backends backends);
  ~Engine();

  // Returns the last published snapshot; the first call waits until the start has settled: a
  // first snapshot is published (a server's, or the empty system when none answers), or the
  // server being connected has kept silent (answer_watch.h). No clock bounds this wait, so that a
  // monitor slow to start on a busy machine still tells the truth first: every connection ends
  // its wait by itself.
  std::shared_ptr<const ServerSnapshot> readSnapshot();
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       WorkQueue& queue, const AudioObjectPropertyListenerBlock& listener);
  OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                          WorkQueue& queue, const AudioObjectPropertyListenerBlock& listener);
  // Has the service's thread ask the served server for a round trip, unless one was asked less
  // than kRoundTripInterval ago. Threading: any thread; never waits.
  void askRoundTrip();

 private:
  // The owner of one attempt: what its connection says reaches the engine with the attempt's
  // number, so that a connection still reporting after it was replaced is not heard.
  class Attempt final : public ConnectionOwner {
   public:
    Attempt(Engine& engine, BackendId id, std::uint64_t number)
        : engine(engine), id(id), number(number) {}
    void identify(Connection&, ServerKind kind) override { engine.identify(id, number, kind); }
    void publish(Connection&, std::shared_ptr<const ServerSnapshot> snapshot) override {
      engine.publishFrom(id, number, std::move(snapshot));
    }
    void fallSilent(Connection&) override { engine.noteSilence(id, number); }
    void lose(Connection&, bool reached) override { engine.lose(id, number, reached); }

   private:
    Engine& engine;
    const BackendId id;
    const std::uint64_t number;
  };

  // One backend: its attempts, what its server said, and when to try it again.
  struct Slot {
    BackendId id = BackendId::pipeWire;
    std::optional<Backend> backend;
    bool isAvailable = false;
    bool isLoaded = false;
    // The current attempt's number; reports of older ones are ignored.
    std::uint64_t attempt = 0;
    // Declared before the connection, which reports to it while it lasts.
    std::unique_ptr<Attempt> owner;
    std::unique_ptr<Connection> connection;
    bool isConnecting = false;
    bool isUp = false;
    bool isLost = false;
    bool wasReached = false;
    // Its last attempt failed, or there was nothing to try: the other backend need not wait.
    // Kept while it is not wanted: a backend that failed is not awaited again.
    bool hasFailed = false;
    // Wanted by the last decision.
    bool isWanted = false;
    std::optional<ServerKind> kind;
    std::shared_ptr<const ServerSnapshot> latest;
    std::optional<Nanoseconds> lostWhileServedAt;
    RetrySchedule schedule;
    // The file at its socket's path when its last attempt failed: while it is not wanted nothing
    // watches the socket, and a socket made meanwhile is told by a stamp that differs.
    std::optional<SocketStamp> socketAtFailure;
    // Present while the backend is wanted and not connected, so that a connected service never
    // wakes for it. Touched only by the service's thread.
    std::unique_ptr<SocketWatch> watch;
  };
  // A connection to end, with the owner it reports to: the owner is declared first, so that it
  // outlives the connection, whose thread may report until the connection is destroyed.
  struct EndedAttempt {
    std::unique_ptr<Attempt> owner;
    std::unique_ptr<Connection> connection;
  };
  // What one step leaves to be done outside mutex: connections to end, attempts to start.
  struct StepResult {
    std::vector<EndedAttempt> ended;
    std::vector<BackendId> toStart;
  };

  void identify(BackendId id, std::uint64_t number, ServerKind kind);
  void publishFrom(BackendId id, std::uint64_t number, std::shared_ptr<const ServerSnapshot> next);
  void noteSilence(BackendId id, std::uint64_t number);
  void lose(BackendId id, std::uint64_t number, bool reached);

  void run();
  // Reads the watches that poll found readable.
  void readWatches(const std::vector<pollfd>& polled);
  // Reaps lost connections, decides, and plans the attempts to start; under mutex.
  StepResult step();
  // Chooses the served backend and brings the slots in line with the choice; false when a slot
  // turned out to have nothing to try, so that the choice may change. Under mutex.
  bool decide(Nanoseconds now, StepResult& result);
  void startAttempt(BackendId id);
  void endConnection(Slot& slot, StepResult& result);
  // Plans the slot's next attempt after one that failed at now (reached: a server answered it).
  void planRetry(Slot& slot, Nanoseconds now, bool reached);
  BackendView readView(const Slot& slot) const;
  // Returns when the service must look again by itself: an attempt due, or the choice's review.
  std::optional<Nanoseconds> readEarliestRetry() const;
  // Returns the served connection, once it is up; under mutex. Only the service's thread ends
  // connections, so on that thread it outlives mutex until the thread's next step.
  Connection* readServedConnection() const;
  void wake();

  // Publishes a snapshot of the served backend; under mutex.
  void publishServed(std::shared_ptr<const ServerSnapshot> next);
  // Publishes the empty system, unless it is what was published last; under mutex.
  void showNothing();
  void publish(std::shared_ptr<const ServerSnapshot> next);
  // Lets the first read go on.
  void settleStartup();
  void notify(const std::vector<PropertyChange>& changes);
  std::shared_ptr<const ServerSnapshot> readPublished();

  std::mutex mutex;
  std::array<Slot, kBackendCount> slots;
  std::optional<BackendId> served;
  // When the last decision may change by itself.
  std::optional<Nanoseconds> reviewAt;
  // The last publication was the empty system.
  bool isShowingNothing = false;
  bool isStopping = false;

  int wakeFd = -1;
  std::thread thread;

  std::atomic<Nanoseconds> roundTripAskedAt{std::numeric_limits<Nanoseconds>::min()};
  std::atomic<bool> isRoundTripAsked{false};

  std::mutex snapshotMutex;
  std::shared_ptr<const ServerSnapshot> snapshot = std::make_shared<ServerSnapshot>();

  std::mutex startupMutex;
  std::condition_variable startupSettled;
  bool isStartupSettled = false;
  std::atomic<bool> isStartupOver{false};

  std::mutex registrationsMutex;
  std::vector<Registration> registrations;
};

LiveAudioService::Engine::Engine(Backends backends) {
  slots[indexOf(BackendId::pipeWire)].id = BackendId::pipeWire;
  slots[indexOf(BackendId::pipeWire)].backend = std::move(backends.pipeWire);
  slots[indexOf(BackendId::pulse)].id = BackendId::pulse;
  slots[indexOf(BackendId::pulse)].backend = std::move(backends.pulse);
  for (Slot& slot : slots) slot.isAvailable = slot.backend.has_value();
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd >= 0) {
    try {
      thread = std::thread([this] { run(); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): handled below, as a missing descriptor is.
    }
  }
  // Without its thread the service stays an empty system; nothing waits for it.
  showNothing();
}

LiveAudioService::Engine::~Engine() {
  if (thread.joinable()) {
    {
      std::lock_guard lock(mutex);
      isStopping = true;
    }
    wake();
    thread.join();
  }
  if (wakeFd >= 0) close(wakeFd);
  for (Slot& slot : slots) {
    std::unique_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex);
      connection = std::move(slot.connection);
    }
    // Ended outside mutex: its thread may be waiting for mutex to report.
    connection.reset();
  }
  std::lock_guard lock(registrationsMutex);
  for (Registration& registration : registrations) registration.isLive->store(false);
}

std::shared_ptr<const ServerSnapshot> LiveAudioService::Engine::readSnapshot() {
  if (!isStartupOver.load(std::memory_order_acquire)) {
    std::unique_lock lock(startupMutex);
    startupSettled.wait(lock, [this] { return isStartupSettled; });
    isStartupOver.store(true, std::memory_order_release);
  }
  return readPublished();
}

std::shared_ptr<const ServerSnapshot> LiveAudioService::Engine::readPublished() {
  std::lock_guard lock(snapshotMutex);
  return snapshot;
}

OSStatus LiveAudioService::Engine::addListener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               WorkQueue& queue,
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

OSStatus LiveAudioService::Engine::removeListener(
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

void LiveAudioService::Engine::identify(BackendId id, std::uint64_t number, ServerKind kind) {
  std::lock_guard lock(mutex);
  Slot& slot = slots[indexOf(id)];
  if (slot.attempt == number) slot.kind = kind;
}

void LiveAudioService::Engine::publishFrom(BackendId id, std::uint64_t number,
                                           std::shared_ptr<const ServerSnapshot> next) {
  bool isDecisionDue = false;
  {
    std::lock_guard lock(mutex);
    Slot& slot = slots[indexOf(id)];
    if (slot.attempt != number || slot.isLost) return;
    const bool hadDevices = slot.latest != nullptr && !slot.latest->devices.empty();
    isDecisionDue = !slot.isUp || hadDevices != !next->devices.empty();
    slot.isUp = true;
    slot.isConnecting = false;
    slot.latest = next;
    // Published from the connection's thread at once: the service's thread is a hop only for
    // decisions, never for news.
    if (served == id) publishServed(std::move(next));
  }
  if (isDecisionDue) wake();
}

void LiveAudioService::Engine::noteSilence(BackendId id, std::uint64_t number) {
  {
    std::lock_guard lock(mutex);
    if (slots[indexOf(id)].attempt != number) return;
  }
  settleStartup();
}

void LiveAudioService::Engine::lose(BackendId id, std::uint64_t number, bool reached) {
  {
    std::lock_guard lock(mutex);
    Slot& slot = slots[indexOf(id)];
    if (slot.attempt != number) return;
    slot.isLost = true;
    slot.wasReached = reached;
  }
  wake();
}

void LiveAudioService::Engine::askRoundTrip() {
  const Nanoseconds now = readNow();
  Nanoseconds last = roundTripAskedAt.load();
  if (now - kRoundTripInterval < last) return;
  // Another reader that asked in between has done it.
  if (!roundTripAskedAt.compare_exchange_strong(last, now)) return;
  isRoundTripAsked.store(true);
  wake();
}

void LiveAudioService::Engine::wake() {
  const std::uint64_t one = 1;
  // A full counter already means a wake-up is pending.
  [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

void LiveAudioService::Engine::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  for (;;) {
    StepResult result;
    std::optional<Nanoseconds> retryAt;
    Connection* probed = nullptr;
    {
      std::lock_guard lock(mutex);
      if (isStopping) return;
      result = step();
      if (isRoundTripAsked.exchange(false)) probed = readServedConnection();
      retryAt = readEarliestRetry();
    }
    // Outside mutex: a connection's thread may be waiting for it to report.
    result.ended.clear();
    if (probed != nullptr) probed->requestRoundTrip();
    for (const BackendId id : result.toStart) startAttempt(id);
    if (!result.toStart.empty()) continue;

    std::vector<pollfd> polled = {{.fd = wakeFd, .events = POLLIN, .revents = 0}};
    for (const Slot& slot : slots) {
      if (slot.watch != nullptr) {
        polled.push_back({.fd = slot.watch->readFd(), .events = POLLIN, .revents = 0});
      }
    }
    int timeout = -1;
    if (retryAt.has_value()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            std::chrono::nanoseconds(*retryAt - readNow()))
                            .count();
      timeout = int(std::clamp<std::int64_t>(left, 0, INT32_MAX));
    }
    if (poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kPollFailurePause);
      continue;
    }
    std::uint64_t count = 0;
    if ((polled[0].revents & POLLIN) != 0) {
      [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
    }
    readWatches(polled);
  }
}

void LiveAudioService::Engine::readWatches(const std::vector<pollfd>& polled) {
  std::lock_guard lock(mutex);
  for (Slot& slot : slots) {
    if (slot.watch == nullptr) continue;
    const auto entry = std::find_if(polled.begin(), polled.end(), [&](const pollfd& candidate) {
      return candidate.fd == slot.watch->readFd();
    });
    if (entry == polled.end() || (entry->revents & POLLIN) == 0) continue;
    if (slot.watch->readEvents()) slot.schedule.wake();
    if (!slot.watch->isWatching()) {
      // inotify refused the directory the watch had to move to: the backoff alone remains, and
      // starts again short rather than from the long step it was on.
      slot.watch.reset();
      slot.schedule.wake();
    }
  }
}

LiveAudioService::Engine::StepResult LiveAudioService::Engine::step() {
  StepResult result;
  const Nanoseconds now = readNow();
  for (Slot& slot : slots) {
    if (!slot.isLost) continue;
    if (served == slot.id) {
      // The server's loss is news at once: an empty system until another answers.
      served.reset();
      slot.lostWhileServedAt = now;
      showNothing();
    }
    const bool wasReached = slot.wasReached;
    endConnection(slot, result);
    slot.hasFailed = true;
    planRetry(slot, now, wasReached);
  }
  // Deciding again once a backend turns out to have nothing to try lets the other one start in
  // the same step.
  bool isDecided = false;
  while (!isDecided) {
    isDecided = decide(now, result);
  }
  bool isAnyConnecting = false;
  for (const Slot& slot : slots) isAnyConnecting = isAnyConnecting || slot.isConnecting;
  // Undecided with nothing under way: the service is an empty system, and says so.
  if (!served.has_value() && !isAnyConnecting) showNothing();
  return result;
}

bool LiveAudioService::Engine::decide(Nanoseconds now, StepResult& result) {
  const Choice choice = chooseServer(now, served, readView(slots[indexOf(BackendId::pipeWire)]),
                                     readView(slots[indexOf(BackendId::pulse)]));
  reviewAt = choice.reviewAt;
  if (choice.served != served) {
    served = choice.served;
    if (served.has_value()) publishServed(slots[indexOf(*served)].latest);
  }
  bool isDecided = true;
  for (Slot& slot : slots) {
    const bool isWanted = slot.id == BackendId::pipeWire ? choice.wantsPipeWire : choice.wantsPulse;
    const bool wasWanted = std::exchange(slot.isWanted, isWanted);
    if (!isWanted) {
      // Its schedule stays: falling out of favour makes no attempt due any sooner.
      endConnection(slot, result);
      slot.watch.reset();
      continue;
    }
    if (slot.isUp) {
      slot.watch.reset();
      slot.schedule.reset();
      continue;
    }
    const std::optional<std::string>& socketPath = slot.backend->socketPath;
    if (!wasWanted && socketPath.has_value() &&
        readSocketStamp(*socketPath) != slot.socketAtFailure) {
      slot.schedule.wake();
    }
    if (slot.watch == nullptr && socketPath.has_value()) {
      auto watch = std::make_unique<SocketWatch>(*socketPath);
      if (watch->isWatching()) slot.watch = std::move(watch);
    }
    if (slot.isConnecting || !slot.schedule.isDue(now)) continue;
    const bool hasNoSocket = slot.backend->mayAnswer && !slot.backend->mayAnswer();
    if (hasNoSocket) {
      // Nothing to try: the watch (or the next step of the backoff) tells when to look again.
      isDecided = isDecided && slot.hasFailed;
      slot.hasFailed = true;
      planRetry(slot, now, false);
      continue;
    }
    slot.schedule.begin();
    slot.hasFailed = false;
    slot.isConnecting = true;
    result.toStart.push_back(slot.id);
  }
  return isDecided;
}

void LiveAudioService::Engine::startAttempt(BackendId id) {
  Slot& slot = slots[indexOf(id)];
  // Loading touches only what this thread alone writes, so it needs no lock. The dynamic loader
  // runs deep, and so does a connection's start (libpulse reads its configuration files and
  // formats its log lines there), while this thread lives as long as the process: each runs on a
  // passing thread, so that the depth does not stay resident on this one.
  if (!slot.isLoaded) {
    bool isLoadable = false;
    runOnPassingThread([&] { isLoadable = slot.backend->load(); });
    std::lock_guard lock(mutex);
    slot.isLoaded = true;
    slot.isAvailable = isLoadable;
  }
  Attempt* owner = nullptr;
  {
    std::lock_guard lock(mutex);
    if (slot.isAvailable) {
      slot.owner = std::make_unique<Attempt>(*this, id, ++slot.attempt);
      owner = slot.owner.get();
    } else {
      slot.isConnecting = false;
    }
  }
  if (owner == nullptr) {
    wake();  // decide again, without this backend
    return;
  }
  // Outside mutex: the connection's thread may report before this returns.
  std::unique_ptr<Connection> connection;
  runOnPassingThread([&] { connection = slot.backend->connect(*owner); });
  std::lock_guard lock(mutex);
  if (connection == nullptr) {
    slot.isLost = true;
    slot.wasReached = false;
    wake();
    return;
  }
  slot.connection = std::move(connection);
}

void LiveAudioService::Engine::endConnection(Slot& slot, StepResult& result) {
  if (slot.connection != nullptr || slot.owner != nullptr) {
    result.ended.push_back(
        {.owner = std::move(slot.owner), .connection = std::move(slot.connection)});
  }
  // Reports of the ended attempt no longer count.
  ++slot.attempt;
  slot.isConnecting = false;
  slot.isUp = false;
  slot.isLost = false;
  slot.kind.reset();
  slot.latest.reset();
}

void LiveAudioService::Engine::planRetry(Slot& slot, Nanoseconds now, bool reached) {
  slot.schedule.fail(now, reached, slot.watch != nullptr);
  if (slot.backend->socketPath.has_value()) {
    slot.socketAtFailure = readSocketStamp(*slot.backend->socketPath);
  }
}

BackendView LiveAudioService::Engine::readView(const Slot& slot) const {
  return {.isAvailable = slot.isAvailable,
          .isConnecting = slot.isConnecting,
          .hasFailed = slot.hasFailed,
          .isUp = slot.isUp,
          .kind = slot.kind,
          .hasDevices = slot.latest != nullptr && !slot.latest->devices.empty(),
          .lostWhileServedAt = slot.lostWhileServedAt};
}

std::optional<Nanoseconds> LiveAudioService::Engine::readEarliestRetry() const {
  std::optional<Nanoseconds> earliest = reviewAt;
  for (const Slot& slot : slots) {
    // An unwanted slot keeps its schedule, but nothing is due for it.
    if (!slot.isWanted || slot.isConnecting || slot.isUp) continue;
    const std::optional<Nanoseconds> retryAt = slot.schedule.readRetryAt();
    if (retryAt.has_value() && (!earliest.has_value() || *retryAt < *earliest)) {
      earliest = retryAt;
    }
  }
  return earliest;
}

Connection* LiveAudioService::Engine::readServedConnection() const {
  if (!served.has_value()) return nullptr;
  const Slot& slot = slots[indexOf(*served)];
  return slot.isUp ? slot.connection.get() : nullptr;
}

void LiveAudioService::Engine::publishServed(std::shared_ptr<const ServerSnapshot> next) {
  isShowingNothing = false;
  publish(std::move(next));
}

void LiveAudioService::Engine::showNothing() {
  if (isShowingNothing) return;
  isShowingNothing = true;
  publish(std::make_shared<ServerSnapshot>());
}

void LiveAudioService::Engine::publish(std::shared_ptr<const ServerSnapshot> next) {
  std::shared_ptr<const ServerSnapshot> previous;
  {
    std::lock_guard lock(snapshotMutex);
    previous = std::exchange(snapshot, next);
  }
  settleStartup();
  notify(listChanges(*previous, *next));
}

void LiveAudioService::Engine::settleStartup() {
  {
    std::lock_guard lock(startupMutex);
    if (isStartupSettled) return;
    isStartupSettled = true;
  }
  startupSettled.notify_all();
}

void LiveAudioService::Engine::notify(const std::vector<PropertyChange>& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(registrationsMutex);
  for (const PropertyChange& change : changes) {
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

LiveAudioService::LiveAudioService(Backends backends)
    : engine(std::make_unique<Engine>(std::move(backends))) {}

LiveAudioService::~LiveAudioService() = default;

OSStatus LiveAudioService::getPropertyDataSize(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::uint32_t, const void*, std::uint32_t& size) {
  return engine->readSnapshot()->readSize(object, address, size);
}

OSStatus LiveAudioService::getPropertyData(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t& size, void* data) {
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  const OSStatus status = engine->readSnapshot()->readData(object, address, size, data);
  // A running device is what the monitor's poll reads each tick: the server that says so is asked
  // whether it still answers at all, so that a stopped one is given up rather than believed.
  if (status == kAudioHardwareNoError &&
      address.mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere &&
      size == sizeof(std::uint32_t) && *static_cast<const std::uint32_t*>(data) != 0) {
    engine->askRoundTrip();
  }
  return status;
}

OSStatus LiveAudioService::addPropertyListenerBlock(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  return engine->addListener(object, address, queue, listener);
}

OSStatus LiveAudioService::removePropertyListenerBlock(
    AudioObjectID object, const AudioObjectPropertyAddress& address, WorkQueue& queue,
    const AudioObjectPropertyListenerBlock& listener) {
  return engine->removeListener(object, address, queue, listener);
}

}  // namespace aim::live
