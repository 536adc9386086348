// Lets the live service wake when a sound server starts instead of polling for it: where libpulse
// will look for the server's socket, and an inotify watch that tells when that socket may have
// appeared. Kept free of libpulse so that both can be tested without a server.
//
// Header-only: the library's source list is kept at the top of the project, and these few
// functions are used by the live service and its tests alone.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace aim::pulse {

// The variables through which libpulse finds its server when no configuration file names one;
// null when unset.
struct ServerEnvironment {
  const char* pulseServer = nullptr;    // PULSE_SERVER
  const char* runtimePath = nullptr;    // PULSE_RUNTIME_PATH
  const char* xdgRuntimeDir = nullptr;  // XDG_RUNTIME_DIR
};

// Returns the variables as this process's environment has them.
inline ServerEnvironment readServerEnvironment() {
  return {.pulseServer = std::getenv("PULSE_SERVER"),
          .runtimePath = std::getenv("PULSE_RUNTIME_PATH"),
          .xdgRuntimeDir = std::getenv("XDG_RUNTIME_DIR")};
}

// Returns the unix socket libpulse connects to first, as libpulse chooses it: the one
// PULSE_SERVER names ("unix:/path" or "/path"); without PULSE_SERVER, "native" in
// PULSE_RUNTIME_PATH, else in $XDG_RUNTIME_DIR/pulse. Returns nothing when that is not a single
// local socket with an absolute path (a TCP address, a list of servers, an empty or relative
// value, nothing set): then there is no file whose appearance means a server.
inline std::optional<std::string> findSocketPath(const ServerEnvironment& environment) {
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

// An inotify watch on the directory that holds (or will hold) a socket. While that directory
// does not exist, its nearest existing ancestor is watched instead, and the watch moves down as
// the directories on the way appear, and back up if one goes away.
// Threading: one thread at a time.
class SocketWatch {
 public:
  // Starts watching for socketPath, an absolute path; see isWatching() for whether it could.
  explicit SocketWatch(std::string socketPath) : socketPath(std::move(socketPath)) {
    const std::filesystem::path path(this->socketPath);
    directory = path.parent_path().string();
    socketName = path.filename().string();
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && !socketName.empty()) arm();
  }
  ~SocketWatch() {
    if (fd >= 0) close(fd);
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Returns whether a directory on the socket's way is watched; without one, no event comes.
  bool isWatching() const { return watched >= 0; }
  // Returns the descriptor that becomes readable when events are pending.
  int readFd() const { return fd; }

  // Reads every pending event and follows the directories; returns whether the socket may have
  // appeared (it was created, renamed into place or had its attributes set, or the watch reached
  // its directory and found it there), so that a connection is worth trying now.
  bool readEvents() {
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

 private:
  // The socket's directory: its socket being made, renamed into place, or given its mode (which
  // a server does between binding and listening); and the directory itself going away.
  static constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
  static constexpr std::uint32_t kDirectoryEvents =
      IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // An ancestor: the next directory on the way being made or renamed into place.
  static constexpr std::uint32_t kAncestorEvents =
      IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  // Returns the deepest directory that exists on the way to the socket ("/" at worst).
  std::string findDeepestDirectory() const {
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

  // Watches the deepest existing directory; looks again after each move, since a directory may
  // appear or vanish between the look and the watch. Leaves nothing watched if inotify refuses.
  void arm() {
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

  std::string socketPath;
  std::string directory;
  std::string socketName;
  int fd = -1;
  int watched = -1;
  std::string watchedDirectory;
};

}  // namespace aim::pulse
