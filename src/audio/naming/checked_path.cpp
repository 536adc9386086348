#include "audio/naming/checked_path.h"

#include "audio/naming/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>

namespace aim::naming {
namespace {

// As many symlinks as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMostSymlinks = 40;
// Mount tables of machines with many containers run to thousands of lines.
constexpr std::size_t kMostMountInfoBytes = 4 * 1024 * 1024;
// A descriptor's fdinfo: a few short lines, more for an inotify or epoll descriptor.
constexpr std::size_t kMostFdInfoBytes = 4096;

// File system types whose lookups a process or the network answers: a lookup there waits for as
// long as that server takes, forever when it hangs. FUSE is every user's to mount (sshfs, rootless
// containers' fuse-overlayfs, AppImages); the others hang with their network; autofs mounts one
// of them on a lookup.
constexpr std::array<std::string_view, 19> kServedTypes = {
    "9p",    "afs", "autofs", "ceph",  "cifs",     "coda",  "davfs", "gfs2",  "glusterfs", "lustre",
    "ncpfs", "nfs", "nfs4",   "ocfs2", "orangefs", "pvfs2", "smb3",  "smbfs", "virtiofs"};

std::optional<int> readInteger(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view readWord(std::string_view& text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// Splits a path into its names, in order.
std::vector<std::string> splitNames(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = std::min(path.find('/'), path.size());
    if (slash > 0) names.emplace_back(path.substr(0, slash));
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return names;
}

FileDescriptor openLocalRoot(const MountTable& mounts) {
  FileDescriptor root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.isOpen()) return root;
  const std::optional<int> mount = readMountId(root.get());
  if (!mount.has_value() || !mounts.isLocal(*mount)) return FileDescriptor();
  return root;
}

std::optional<std::string> readLinkAt(int fd) {
  char target[PATH_MAX];
  const ssize_t size = readlinkat(fd, "", target, sizeof target);
  if (size <= 0 || std::size_t(size) >= sizeof target) return std::nullopt;
  return std::string(target, std::size_t(size));
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) close(fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.release();
  }
  return *this;
}

MountTable MountTable::read(const std::string& mountInfoPath) {
  MountTable table;
  const std::optional<std::string> text =
      openAndReadBoundedFile(mountInfoPath, kMostMountInfoBytes, WhenLarger::cut);
  if (!text.has_value()) return table;
  std::string_view rest = *text;
  // A line cut short could name a served file system by the start of its type ("fu"): its mount
  // stays unknown, and counts as served.
  rest = rest.substr(0, rest.rfind('\n') + 1);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // ID parent major:minor root mount-point options [optional fields] - type source options
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    std::string_view tail = line.substr(separator + 3);
    const std::optional<int> id = readInteger(readWord(line));
    const std::string_view type = readWord(tail);
    if (id.has_value() && !type.empty() && !isServedType(type)) table.localMounts.push_back(*id);
  }
  std::sort(table.localMounts.begin(), table.localMounts.end());
  return table;
}

bool MountTable::isLocal(int mountId) const {
  return std::binary_search(localMounts.begin(), localMounts.end(), mountId);
}

bool MountTable::isServedType(std::string_view type) {
  // fuse, fuseblk and fuse.<server> (fuse.sshfs, fuse.portal, ...).
  if (type.starts_with("fuse")) return true;
  return std::find(kServedTypes.begin(), kServedTypes.end(), type) != kServedTypes.end();
}

std::optional<int> readMountId(int fd) {
  const std::optional<std::string> info = openAndReadBoundedFile(
      "/proc/self/fdinfo/" + std::to_string(fd), kMostFdInfoBytes, WhenLarger::cut);
  if (!info.has_value()) return std::nullopt;
  constexpr std::string_view kKey = "mnt_id:";
  std::string_view rest = *info;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (line.starts_with('\t') || line.starts_with(' ')) line.remove_prefix(1);
    return readInteger(line);
  }
  return std::nullopt;
}

FileDescriptor openLocalAt(const MountTable& mounts, int dirFd, const std::string& name) {
  // O_PATH opens nothing on the file system, and without O_DIRECTORY it mounts no automount
  // point: the lookup of name is the folder's file system's, which the caller checked. What it
  // reaches may be another mount's root, checked before anything is looked up there.
  FileDescriptor found(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found.isOpen()) return found;
  const std::optional<int> mount = readMountId(found.get());
  if (!mount.has_value() || !mounts.isLocal(*mount)) return FileDescriptor();
  return found;
}

std::optional<CheckedFile> openCheckedPath(const MountTable& mounts, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  FileDescriptor root = openLocalRoot(mounts);
  if (!root.isOpen()) return std::nullopt;
  // The folders from "/" to where the walk is, with their names.
  std::vector<std::pair<FileDescriptor, std::string>> reached;
  reached.emplace_back(std::move(root), std::string());
  // The names still to take, the next one last.
  std::vector<std::string> pending = splitNames(path);
  std::reverse(pending.begin(), pending.end());
  int symlinks = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (reached.size() > 1) reached.pop_back();
      continue;
    }
    FileDescriptor next = openLocalAt(mounts, reached.back().first.get(), name);
    struct stat status {};
    if (!next.isOpen() || fstat(next.get(), &status) != 0) return std::nullopt;
    if (S_ISLNK(status.st_mode)) {
      const std::optional<std::string> target = readLinkAt(next.get());
      if (!target.has_value() || ++symlinks > kMostSymlinks) return std::nullopt;
      if (target->starts_with('/')) reached.resize(1);
      std::vector<std::string> names = splitNames(*target);
      pending.insert(pending.end(), names.rbegin(), names.rend());
      continue;
    }
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return std::nullopt;
    reached.emplace_back(std::move(next), name);
  }
  std::string realPath;
  for (std::size_t i = 1; i < reached.size(); ++i) {
    realPath += '/';
    realPath += reached[i].second;
  }
  if (realPath.empty()) realPath = "/";
  return CheckedFile{.fd = std::move(reached.back().first), .realPath = std::move(realPath)};
}

FileDescriptor reopenForReading(int pathFd) {
  return FileDescriptor(open(("/proc/self/fd/" + std::to_string(pathFd)).c_str(),
                             O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

bool isRootOnlyWritable(const MountTable& mounts, std::string_view realPath) {
  if (!realPath.starts_with('/')) return false;
  const auto isRootOnly = [](int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && !S_ISLNK(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  FileDescriptor folder = openLocalRoot(mounts);
  if (!folder.isOpen() || !isRootOnly(folder.get())) return false;
  for (const std::string& name : splitNames(realPath)) {
    if (name == "." || name == "..") return false;
    folder = openLocalAt(mounts, folder.get(), name);
    if (!folder.isOpen() || !isRootOnly(folder.get())) return false;
  }
  return true;
}

}  // namespace aim::naming
