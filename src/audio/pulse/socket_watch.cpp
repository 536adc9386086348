#include "audio/pulse/socket_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

namespace aim::pulse {

ServerEnvironment readServerEnvironment() {
  return {.pulseServer = std::getenv("PULSE_SERVER"),
          .runtimePath = std::getenv("PULSE_RUNTIME_PATH"),
          .xdgRuntimeDir = std::getenv("XDG_RUNTIME_DIR")};
}

std::optional<std::string> findSocketPath(const ServerEnvironment& environment) {
  constexpr std::string_view kUnixPrefix = "unix:";
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto normal = [](std::string_view path) -> std::optional<std::string> {
    const std::filesystem::path normalPath = std::filesystem::path(path).lexically_normal();
    if (!path.starts_with('/') || !normalPath.has_filename()) return std::nullopt;
    return normalPath.string();
  };
  if (environment.pulseServer != nullptr) {
    // libpulse splits the value at white space into servers tried in turn.
    std::string_view server = environment.pulseServer;
    const std::size_t first = server.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    server = server.substr(first, server.find_last_not_of(kSpace) - first + 1);
    if (server.find_first_of(kSpace) != std::string_view::npos) return std::nullopt;
    if (server.starts_with(kUnixPrefix)) server.remove_prefix(kUnixPrefix.size());
    return normal(server);
  }
  // A runtime directory that is not absolute (empty, say) is not one libpulse can use either.
  const auto inDirectory = [&](const char* base, const char* name) -> std::optional<std::string> {
    if (base[0] != '/') return std::nullopt;
    return normal(std::string(base) + name);
  };
  if (environment.runtimePath != nullptr) return inDirectory(environment.runtimePath, "/native");
  if (environment.xdgRuntimeDir != nullptr) {
    return inDirectory(environment.xdgRuntimeDir, "/pulse/native");
  }
  return std::nullopt;
}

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

}  // namespace aim::pulse
