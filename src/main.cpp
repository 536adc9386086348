// audio-input-monitor: tells its parent, one JSON line per change on stdout, which
// applications are recording audio input. It lives as long as its stdin stays open.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "audio/pulse/pulse_service.h"
#include "frame/serial_queue.h"
#include "tracking/monitor.h"

namespace {

// Reads stdin in fixed-size chunks and throws them away: only its end matters, and a parent
// that writes without newlines must not make the monitor grow.
[[noreturn]] void watchStandardInput() {
  char chunk[4096];
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    if (count > 0) continue;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A parent may hand over a non-blocking stdin: nothing to read yet is no end.
      pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      if (poll(&input, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // End of file, or a broken stdin that would otherwise make this loop spin.
    std::exit(0);
  }
}

}  // namespace

int main() {
  // Before any thread starts: every thread then shares the one arena. The work queue and
  // libpulse's thread each got an arena of their own, resident for good, for a few kB of
  // traffic at a time with no contention to avoid (about 25 kB less resident).
  mallopt(M_ARENA_MAX, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Created once and never destroyed: exit() may come while the queue is working, and the
  // queue and the service must still be there for it.
  auto& queue = *new aim::SerialQueue("org.audio-input-monitor.queue");
  auto& service = *new aim::PulseAudioService();
  auto& monitor = *new aim::Monitor(queue, service);
  aim::startMonitor(monitor);
  // The main thread has nothing else to do: it watches stdin itself, one thread fewer.
  watchStandardInput();
}
