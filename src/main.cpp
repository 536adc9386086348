// audio-input-monitor: tells its parent, one JSON line per change on stdout, which
// applications are recording audio input. It lives as long as its stdin stays open.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "audio/live/live_service.h"
#include "audio/pipewire/pipewire_connection.h"
#include "audio/pulse/pulse_connection.h"
#include "frame/line_writer.h"
#include "frame/serial_queue.h"
#include "tracking/monitor.h"

namespace {

// Opens each of the standard descriptors that the parent left closed on /dev/null, before anything
// else opens a descriptor: otherwise the first one opened (a sound server's socket, a wake-up
// pipe) would take its number, and the stdin watcher would read from it. A closed stdin then
// reads as end of input at once.
void openClosedStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower standard one is open by now: it is fd.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd && fd == STDIN_FILENO) {
      _exit(0);  // no stand-in for a closed stdin: that is its end
    }
  }
}

// Points descriptor 2 at /dev/null. The monitor itself never writes there, but the libraries it
// loads do: libpulse prints that it found no home directory or no cookie file when HOME is empty,
// relative or unwritable. Silencing libpulse's logging instead would take its private pulsecore
// API, or PULSE_LOG set in the environment before it loads (while other threads read the
// environment), and would quiet libpulse alone, as it logs today. The redirect holds for every
// library loaded (libpulse, libpipewire and their modules, the C library's own messages) and
// every way they print, now and in their later versions.
void silenceStandardError() {
  const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nullFd < 0) return;  // left as it is: an open descriptor 2 that no connection can take
  dup2(nullFd, STDERR_FILENO);
  close(nullFd);
}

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
    // End of file, or a broken stdin that would otherwise make this loop spin. The monitor ends
    // at once, flushing and destroying nothing: the output's thread may be blocked on a full
    // pipe with a line half written, which no one will read.
    _exit(0);
  }
}

// Stdout failed for good: no line of the monitor's can reach its parent any more. EPIPE means
// the parent stopped listening (it closed its end, or died): that ends the monitor as the end of
// its input does, with status 0. Any other error (EIO from a terminal that hung up, ENOSPC from a
// full disk) ends it too, with status 1: trying again could only spin (a hung-up terminal or a
// regular file always polls writable) or fall silent while the parent takes its last line for
// the present state; ended, the monitor tells its parent so at once.
[[noreturn]] void endForFailedOutput(int error) { _exit(error == EPIPE ? 0 : 1); }

}  // namespace

// Replaces the C++ runtime's default terminate handler, which prints the exception's demangled
// type to stderr: the monitor writes nothing there, even as it dies. Defining it here also keeps
// the runtime's demangler (about 40 kB of code) out of the program.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int main() {
  openClosedStandardDescriptors();
  silenceStandardError();
  // Before any thread starts, so that no write comes first: a parent that stopped listening
  // makes a write fail with EPIPE, which the output answers, instead of killing the monitor.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: every thread then shares the one arena. The work queue and the
  // audio service's threads each got an arena of their own, resident for good, for a few kB of
  // traffic at a time with no contention to avoid (about 25 kB less resident).
  mallopt(M_ARENA_MAX, 1);
  // Created once and never destroyed: the monitor ends with _exit, at any moment, and tears
  // nothing down.
  auto& output = *new aim::LineWriter(STDOUT_FILENO, endForFailedOutput);
  auto& queue = *new aim::SerialQueue("org.audio-input-monitor.queue");
  auto& service = *new aim::live::LiveAudioService(
      {.pipeWire = aim::pipewire::makePipeWireBackend(), .pulse = aim::pulse::makePulseBackend()});
  auto& monitor = *new aim::Monitor(queue, service, output);
  aim::startMonitor(monitor);
  // The main thread has nothing else to do: it watches stdin itself, one thread fewer.
  watchStandardInput();
}
