#include "audio/live/socket_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

namespace aim::live {

SocketWatch::SocketWatch(std::string socketPath) : socketPath(std::move(socketPath)) {
  const std::filesystem::path path(this->socketPath);
  directory = path.parent_path().string();
  socketName = path.filename().string();
  fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && !socketName.empty()) arm();
}

SocketWatch::~SocketWatch() {
  if (fd >= 0) close(fd);
}

bool SocketWatch::readEvents() {
  bool mayHaveAppeared = false;
  bool mustRearm = false;
  // Room for many events at once; a larger burst is read by the next round of the loop.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t length = read(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    for (std::size_t offset = 0; offset < std::size_t(length);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: look again at everything.
        mustRearm = true;
        mayHaveAppeared = true;
      } else if (event->wd != watched) {
        // A watch that was moved away from; its last events no longer matter.
      } else if ((event->mask & (kSelfEvents | IN_IGNORED)) != 0) {
        // The watched directory went away or moved: the same path may now be another one.
        if ((event->mask & IN_IGNORED) == 0) inotify_rm_watch(fd, watched);
        watched = -1;
        mustRearm = true;
      } else if (watchedDirectory != directory) {
        // Something appeared in an ancestor: perhaps the next directory on the way.
        mustRearm = true;
      } else if (event->len > 0 && socketName == event->name) {
        mayHaveAppeared = true;
      }
    }
  }
  if (mustRearm) {
    const bool wasInDirectory = watched >= 0 && watchedDirectory == directory;
    arm();
    if (!wasInDirectory && watched >= 0 && watchedDirectory == directory) {
      // The socket may have been made before the directory was watched.
      struct stat status {};
      if (stat(socketPath.c_str(), &status) == 0) mayHaveAppeared = true;
    }
  }
  return mayHaveAppeared;
}

std::string SocketWatch::findDeepestDirectory() const {
  std::filesystem::path candidate(directory);
  for (;;) {
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      return candidate.string();
    }
    if (!candidate.has_relative_path()) return candidate.string();
    candidate = candidate.parent_path();
  }
}

void SocketWatch::arm() {
  for (;;) {
    const std::string deepest = findDeepestDirectory();
    if (watched >= 0 && deepest == watchedDirectory) return;
    if (watched >= 0) inotify_rm_watch(fd, watched);
    const std::uint32_t events = deepest == directory ? kDirectoryEvents : kAncestorEvents;
    watched = inotify_add_watch(fd, deepest.c_str(), events);
    if (watched < 0) {
      watchedDirectory.clear();
      return;
    }
    watchedDirectory = deepest;
  }
}

}  // namespace aim::live
