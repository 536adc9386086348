// Opens files that a recording process points at (its working folder, its root, the scripts its
// command line names) without waiting on anyone: a path is walked one name at a time, and no name
// is looked up, and no file opened, on a file system that a process or the network serves (FUSE,
// NFS, SMB and the like). There a lookup waits for as long as that server wants, and a process's
// user may serve one (sshfs, fuse-overlayfs). Whether a file system is served is read from the
// mount table, never asked of the file system itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aim::naming {

// A descriptor, closed when dropped. Threading: one thread.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool isOpen() const { return fd >= 0; }
  int get() const { return fd; }
  int release() {
    const int taken = fd;
    fd = -1;
    return taken;
  }

 private:
  int fd;
};

// The mounts of the monitor's mount namespace, as far as a walk needs them: which of them lie on
// a file system that no process and no network serves. Threading: a value.
class MountTable {
 public:
  // Reads the table from a mountinfo file (/proc/self/mountinfo); an unreadable one knows no
  // mount, and every mount then counts as served.
  static MountTable read(const std::string& mountInfoPath);
  // Returns whether lookups on the mount are the kernel's own: its file system is known and
  // served by no process and no network. A mount made since the table was read is not known.
  bool isLocal(int mountId) const;

  // Returns whether a file system type is served by a process or over the network.
  static bool isServedType(std::string_view type);

 private:
  // The IDs of the local mounts, sorted.
  std::vector<int> localMounts;
};

// Returns the ID of the mount that an open descriptor's file lies on, from the kernel's own
// account of the descriptor (/proc/self/fdinfo): the file system is not asked.
std::optional<int> readMountId(int fd);

// Opens name in the folder dirFd with O_PATH, without following a final symlink, and only when
// what it reaches lies on a local mount; the folder itself must already be known to lie on one.
FileDescriptor openLocalAt(const MountTable& mounts, int dirFd, const std::string& name);

// An O_PATH descriptor of a file found by a checked walk, and its real path.
struct CheckedFile {
  FileDescriptor fd;
  std::string realPath;
};

// Opens an absolute path with O_PATH, as realpath() finds it (symlinks followed, "." and ".."
// taken as they come), each name looked up only in a folder on a local mount and the file reached
// on one too. Nothing when a step fails or would look on a served file system.
std::optional<CheckedFile> openCheckedPath(const MountTable& mounts, std::string_view path);

// Opens an O_PATH descriptor's file for reading, without blocking: its path is not looked up
// again.
FileDescriptor reopenForReading(int pathFd);

// Returns whether only root may change the file at an absolute real path: the file and every
// folder up to "/" belong to root and no group or other may write them, and none of them is a
// symlink. Found by a checked walk: false when a step would look on a served file system.
bool isRootOnlyWritable(const MountTable& mounts, std::string_view realPath);

}  // namespace aim::naming
