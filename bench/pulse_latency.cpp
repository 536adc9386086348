// Costs of the live audio service against a private PulseAudio or PipeWire server: a property
// read (served from memory), and the time from a recorder's stream becoming ready to the
// device's running-state listener call.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "audio/live/live_service.h"
#include "audio/pulse/pulse_connection.h"
#include "audio/queries.h"
#include "frame/serial_queue.h"
#include "support/sound_server.h"

namespace {

using aim::testing::ServerKind;

constexpr auto kEventTimeout = std::chrono::seconds(5);

// Starts a private server and points this process at it; on failure, says why and returns
// nothing.
std::unique_ptr<aim::testing::SoundServer> startServer(benchmark::State& state, ServerKind kind) {
  auto server = std::make_unique<aim::testing::SoundServer>(kind);
  std::string error;
  if (!server->start(error)) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  // Callers build the service after this returns, so its backend is created with the process
  // already pointed at the private server.
  server->useFromThisProcess();
  return server;
}

// The result is compared with the time waitUntilReady returns, so both must count on the monotonic
// clock. The LL factor keeps the product in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t readMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void readProperty(benchmark::State& state) {
  // The benchmark argument is a ServerKind cast to int at registration and is cast back here.
  const auto server = startServer(state, ServerKind(state.range(0)));
  if (!server) return;
  aim::live::LiveAudioService service{{.pulse = aim::pulse::makePulseBackend()}};
  const aim::AudioObjectPropertyAddress devices{aim::kAudioHardwarePropertyDevices,
                                                aim::kAudioObjectPropertyScopeGlobal, 0};
  for (auto _ : state) {
    std::uint32_t ids[16];
    // The call takes the size by reference and may change it, so each pass states the full 64
    // bytes again.
    std::uint32_t size = sizeof(ids);
    benchmark::DoNotOptimize(
        service.getPropertyData(aim::kAudioObjectSystemObject, devices, 0, nullptr, size, ids));
  }
}
BENCHMARK(readProperty)->Arg(int(ServerKind::pulseAudio))->Arg(int(ServerKind::pipeWire));

void readInputsOfAllProcesses(benchmark::State& state) {
  const auto server = startServer(state, ServerKind::pulseAudio);
  if (!server) return;
  aim::live::LiveAudioService service{{.pulse = aim::pulse::makePulseBackend()}};
  aim::testing::Recorder recorder = server->startRecorder({});
  recorder.waitUntilReady(std::chrono::milliseconds(5000));
  for (auto _ : state) benchmark::DoNotOptimize(aim::readInputs(service));
}
BENCHMARK(readInputsOfAllProcesses);

// Time from the recorder's stream being ready to the 'gone' listener running on the queue.
void recorderToListener(benchmark::State& state) {
  aim::SerialQueue queue("bench-listeners");
  const auto server = startServer(state, ServerKind(state.range(0)));
  if (!server) return;
  auto service = std::make_unique<aim::live::LiveAudioService>(
      aim::live::Backends{.pulse = aim::pulse::makePulseBackend()});
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t calledAt = 0;
  // One listener serves each device, for starts and stops alike; it keeps only the time of the
  // latest call.
  const auto listener = aim::makeListener([&](std::uint32_t, const auto*) {
    std::lock_guard lock(mutex);
    calledAt = readMonotonicNanoseconds();
    changed.notify_all();
  });
  std::uint32_t ids[16];
  std::uint32_t size = sizeof(ids);
  service->getPropertyData(
      aim::kAudioObjectSystemObject,
      {aim::kAudioHardwarePropertyDevices, aim::kAudioObjectPropertyScopeGlobal, 0}, 0, nullptr,
      size, ids);
  const aim::AudioObjectPropertyAddress running{aim::kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                aim::kAudioObjectPropertyScopeGlobal, 0};
  // The call above left the bytes written in size, so 8 bytes mean two devices to listen to.
  for (std::uint32_t i = 0; i < size / sizeof(std::uint32_t); ++i) {
    service->addPropertyListenerBlock(ids[i], running, queue, listener);
  }
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      // Zero means no call yet. It is set before the recorder starts, so an earlier call's time
      // cannot end the wait below.
      calledAt = 0;
    }
    aim::testing::Recorder recorder = server->startRecorder({});
    const std::int64_t readyAt = recorder.waitUntilReady(std::chrono::milliseconds(5000));
    std::unique_lock lock(mutex);
    // The predicate also catches a call that ran before this wait began, whose notification nobody
    // heard.
    if (readyAt < 0 || !changed.wait_for(lock, kEventTimeout, [&] { return calledAt != 0; })) {
      state.SkipWithError("no listener call");
      break;
    }
    // Nanoseconds become the seconds the library expects: 3000000 gives 0.003, printed as 3 ms.
    state.SetIterationTime(double(calledAt - readyAt) / 1e9);
    // The second lock below takes the same non-recursive mutex, and the listener needs it too.
    lock.unlock();
    recorder.process().stop();
    // Let the source leave RUNNING (its own listener call) before the next recorder.
    std::unique_lock wait(mutex);
    // The start call's time is still stored here; left in place, it would end the next wait at
    // once.
    calledAt = 0;
    changed.wait_for(wait, kEventTimeout, [&] { return calledAt != 0; });
  }
  // Locals die in reverse order, so without this the service would outlive the mutex and the
  // condition variable its listener uses.
  service.reset();
}
// Manual time leaves out starting and stopping the recorder, and the fixed count bounds how many
// recorders are started.
BENCHMARK(recorderToListener)
    ->Arg(int(ServerKind::pulseAudio))
    ->Arg(int(ServerKind::pipeWire))
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
