// Lets the live service wake when a sound server starts instead of polling for it: where libpulse
// will look for the server's socket, and an inotify watch that tells when that socket may have
// appeared. Kept free of libpulse so that both can be tested without a server.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <optional>
#include <string>

namespace aim::pulse {

// The variables through which libpulse finds its server when no configuration file names one;
// null when unset.
struct ServerEnvironment {
  const char* pulseServer = nullptr;    // PULSE_SERVER
  const char* runtimePath = nullptr;    // PULSE_RUNTIME_PATH
  const char* xdgRuntimeDir = nullptr;  // XDG_RUNTIME_DIR
};

// Returns the variables as this process's environment has them.
ServerEnvironment readServerEnvironment();

// Returns the unix socket libpulse connects to first, as libpulse chooses it: the one
// PULSE_SERVER names ("unix:/path" or "/path"); without PULSE_SERVER, "native" in
// PULSE_RUNTIME_PATH, else in $XDG_RUNTIME_DIR/pulse. Returns nothing when that is not a single
// local socket with an absolute path (a TCP address, a list of servers, an empty or relative
// value, nothing set): then there is no file whose appearance means a server.
std::optional<std::string> findSocketPath(const ServerEnvironment& environment);

// An inotify watch on the directory that holds (or will hold) a socket. While that directory
// does not exist, its nearest existing ancestor is watched instead, and the watch moves down as
// the directories on the way appear, and back up if one goes away.
// Threading: one thread at a time.
class SocketWatch {
 public:
  // Starts watching for socketPath, an absolute path; see isWatching() for whether it could.
  explicit SocketWatch(std::string socketPath);
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Returns whether a directory on the socket's way is watched; without one, no event comes.
  bool isWatching() const { return watched >= 0; }
  // Returns the descriptor that becomes readable when events are pending.
  int readFd() const { return fd; }

  // Reads every pending event and follows the directories; returns whether the socket may have
  // appeared (it was created, renamed into place or had its attributes set, or the watch reached
  // its directory and found it there), so that a connection is worth trying now.
  bool readEvents();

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
  std::string findDeepestDirectory() const;

  // Watches the deepest existing directory; looks again after each move, since a directory may
  // appear or vanish between the look and the watch. Leaves nothing watched if inotify refuses.
  void arm();

  std::string socketPath;
  std::string directory;
  std::string socketName;
  int fd = -1;
  int watched = -1;
  std::string watchedDirectory;
};

}  // namespace aim::pulse
