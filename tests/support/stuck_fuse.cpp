// A FUSE file system that stops answering, for tests: it serves a folder holding one symlink,
// "script.py", to the target given, and from the moment it gets SIGUSR1 it answers nothing more,
// as a FUSE server (sshfs over a lost network, a stuck fuse-overlayfs) that hangs. It then writes
// the file given as its mark that it no longer answers. It runs in the foreground, single-threaded,
// until it is killed; its mount stays until it is unmounted.
//
// Usage: aim_test_stuck_fuse MOUNT_POINT SYMLINK_TARGET STOPPED_MARK
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kScript = "/script.py";

std::string target;
const char* stoppedMark = nullptr;
volatile sig_atomic_t isStopped = 0;

void stop(int) {
  isStopped = 1;
  // Only async-signal-safe calls here: the mark is made once the flag is set.
  const int fd = open(stoppedMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// Holds the request forever once stopped: its caller waits until it is killed.
void waitIfStopped() {
  while (isStopped != 0) pause();
}

int readAttributes(const char* path, struct stat* status, fuse_file_info*) {
  waitIfStopped();
  std::memset(status, 0, sizeof *status);
  if (std::string_view(path) == "/") {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (path == kScript) {
    status->st_mode = S_IFLNK | 0777;
    status->st_nlink = 1;
    status->st_size = off_t(target.size());
    return 0;
  }
  return -ENOENT;
}

int readLink(const char* path, char* buffer, size_t size) {
  waitIfStopped();
  if (path != kScript || size == 0) return -ENOENT;
  const std::size_t copied = std::min(size - 1, target.size());
  std::memcpy(buffer, target.data(), copied);
  buffer[copied] = '\0';
  return 0;
}

int readFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  waitIfStopped();
  if (std::string_view(path) != "/") return -ENOENT;
  for (const char* name : {".", "..", kScript.data() + 1}) {
    fill(buffer, name, nullptr, 0, fuse_fill_dir_flags(0));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: aim_test_stuck_fuse MOUNT_POINT SYMLINK_TARGET STOPPED_MARK\n", stderr);
    return 2;
  }
  target = argv[2];
  stoppedMark = argv[3];
  struct sigaction action {};
  action.sa_handler = stop;
  sigaction(SIGUSR1, &action, nullptr);
  fuse_operations operations{};
  operations.getattr = readAttributes;
  operations.readlink = readLink;
  operations.readdir = readFolder;
  char program[] = "aim_test_stuck_fuse";
  char foreground[] = "-f";
  char singleThreaded[] = "-s";
  char* arguments[] = {program, foreground, singleThreaded, argv[1], nullptr};
  return fuse_main(4, arguments, &operations, nullptr);
}
