// Reads files that other programs control up to a bound, without blocking: from a descriptor
// already opened so that nothing can block, never more than the bound, and what a larger file
// gives is the caller's named choice (as systemd's read_full_file_full() makes it with
// READ_FULL_FILE_FAIL_WHEN_LARGER).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace aim::naming {

// What a file larger than the bound gives.
enum class WhenLarger {
  // Its first bytes, as many as the bound: for a file read for what comes first in it, where a
  // cut text says nothing the whole one would not.
  cut,
  // Nothing: for a file whose every byte counts, where a cut text could read as another.
  refuse,
};

// Which files are read at all.
enum class FileKind {
  // Whatever the descriptor reads: the kernel's own files (/proc) report no size.
  any,
  // Only a regular file: a FIFO or a device is refused, not read. Its size is checked before
  // the first read, and a short read ends it.
  regular,
  // A file that its folder's listing gave as a regular one, opened without following a symlink:
  // read as one without another look (only a privileged user could put a device in its place
  // since, and anything else, a FIFO, reads as nothing). A short read ends it.
  listedRegular,
};

// Whether the last step of a path may be a symlink.
enum class FinalLink { follow, refuse };

// Reads what an open file holds from its offset on into buffer, at most buffer.size() bytes, and
// returns how many it read. Nothing when a read fails, when the file is not of the kind asked
// for, or when it holds more than the buffer and whenLarger is refuse.
std::optional<std::size_t> readBoundedFile(int fd, std::span<char> buffer, WhenLarger whenLarger,
                                           FileKind kind = FileKind::any);

// Returns the text an open file holds, at most mostBytes of it; nothing as above.
std::optional<std::string> readBoundedFile(int fd, std::size_t mostBytes, WhenLarger whenLarger,
                                           FileKind kind = FileKind::any);

// Opens path so that nothing can block (O_NONBLOCK: a FIFO opens at once; O_NOCTTY; O_CLOEXEC;
// O_NOFOLLOW when finalLink is refuse) and returns its text as readBoundedFile does; nothing
// when it cannot be opened.
std::optional<std::string> openAndReadBoundedFile(const std::string& path, std::size_t mostBytes,
                                                  WhenLarger whenLarger,
                                                  FileKind kind = FileKind::any,
                                                  FinalLink finalLink = FinalLink::follow);

}  // namespace aim::naming
