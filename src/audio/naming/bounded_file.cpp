#include "audio/naming/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace aim::naming {
namespace {

// Reads into buffer, retrying an interrupted call; the count, or -1.
ssize_t readSome(int fd, char* buffer, std::size_t size) {
  ssize_t length;
  do {
    length = ::read(fd, buffer, size);
  } while (length < 0 && errno == EINTR);
  return length;
}

// Returns whether the file is of the kind asked for, and for a regular one whether its size
// leaves it possible to read within mostBytes (or to cut it there).
bool isReadable(int fd, std::size_t mostBytes, WhenLarger whenLarger, FileKind kind) {
  if (kind != FileKind::regular) return true;
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
         (whenLarger == WhenLarger::cut || std::size_t(status.st_size) <= mostBytes);
}

// Returns whether the file holds nothing more: the end was reached, or one more byte cannot be
// read. An error reads as more (the file is refused).
bool isAtEnd(int fd) {
  char extra;
  return readSome(fd, &extra, 1) == 0;
}

}  // namespace

std::optional<std::size_t> readBoundedFile(int fd, std::span<char> buffer, WhenLarger whenLarger,
                                           FileKind kind) {
  if (!isReadable(fd, buffer.size(), whenLarger, kind)) return std::nullopt;
  std::size_t size = 0;
  while (size < buffer.size()) {
    const std::size_t wanted = buffer.size() - size;
    const ssize_t length = readSome(fd, buffer.data() + size, wanted);
    if (length < 0) return std::nullopt;
    if (length == 0) return size;
    size += std::size_t(length);
    // A regular file ends where a read returns less than it asked for: no further call to see
    // it. The kernel's own files return a page or a line at a time.
    if (kind != FileKind::any && std::size_t(length) < wanted) return size;
  }
  // The buffer is full: the file may hold more (it may also have grown since it was measured).
  if (whenLarger == WhenLarger::refuse && !isAtEnd(fd)) return std::nullopt;
  return size;
}

std::optional<std::string> readBoundedFile(int fd, std::size_t mostBytes, WhenLarger whenLarger,
                                           FileKind kind) {
  if (!isReadable(fd, mostBytes, whenLarger, kind)) return std::nullopt;
  std::string text;
  char block[4096];
  while (text.size() < mostBytes) {
    const std::size_t wanted = std::min(sizeof block, mostBytes - text.size());
    const ssize_t length = readSome(fd, block, wanted);
    if (length < 0) return std::nullopt;
    if (length == 0) return text;
    text.append(block, std::size_t(length));
    if (kind != FileKind::any && std::size_t(length) < wanted) return text;
  }
  if (whenLarger == WhenLarger::refuse && !isAtEnd(fd)) return std::nullopt;
  return text;
}

std::optional<std::string> openAndReadBoundedFile(const std::string& path, std::size_t mostBytes,
                                                  WhenLarger whenLarger, FileKind kind,
                                                  FinalLink finalLink) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                    (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = readBoundedFile(fd, mostBytes, whenLarger, kind);
  close(fd);
  return text;
}

}  // namespace aim::naming
