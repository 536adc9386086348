// Lets the live service wake when a sound server starts instead of polling for it: an inotify
// watch that tells when a server's socket may have appeared.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <string>

namespace aim::live {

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

}  // namespace aim::live
