// aim_test_link_watch NODE-NAME: an observer of a PipeWire server's links for the end-to-end
// tests, run as a program of its own so that the server's library runs outside the test's
// sanitized process. It prints "1 NS" when a node whose node.name starts with NODE-NAME starts
// recording from an input device and "0 NS" when none does any more, NS the CLOCK_MONOTONIC time
// the server's event arrived, in nanoseconds. It ends at end of file on its standard input or at
// SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "support/link_watch.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: aim_test_link_watch NODE-NAME\n");
    return 2;
  }
  aim::testing::LinkWatch watch(argv[1]);
  if (!watch.start()) {
    std::fprintf(stderr, "aim_test_link_watch: no PipeWire connection\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // The times are taken as events arrive; printing them a few milliseconds later changes nothing.
  pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  for (;;) {
    for (const aim::testing::RecordingChange& change : watch.takeChanges()) {
      std::printf("%d %lld\n", change.isRecording ? 1 : 0, static_cast<long long>(change.at));
    }
    std::fflush(stdout);
    if (poll(&input, 1, 5) > 0) {
      char byte = 0;
      if (read(STDIN_FILENO, &byte, 1) <= 0) return 0;
    }
  }
}
