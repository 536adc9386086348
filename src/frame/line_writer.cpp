#include "frame/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace aim {

LineWriter::LineWriter(int fd, std::function<void(int error)> whenFailed)
    : fd(fd), whenFailed(std::move(whenFailed)), writer([this] {
        pthread_setname_np(pthread_self(), "output");
        writeLines();
      }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex);
    isStopping = true;
  }
  wake.notify_one();
  writer.join();
}

void LineWriter::offer(std::string line) {
  {
    std::lock_guard lock(mutex);
    waiting = std::move(line);
  }
  wake.notify_one();
}

bool LineWriter::withdraw() {
  std::lock_guard lock(mutex);
  if (!waiting) return false;
  waiting.reset();
  return true;
}

void LineWriter::writeLines() {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return waiting.has_value() || isStopping; });
      if (isStopping) return;
    }
    // Outside the lock: newer lines replace the waiting one meanwhile, and the line begun is the
    // newest when the descriptor can take it.
    int error = waitUntilWritable();
    std::string line;
    {
      std::lock_guard lock(mutex);
      if (isStopping) return;
      if (!waiting) continue;  // withdrawn meanwhile
      line = std::move(*waiting);
      waiting.reset();
    }
    if (error == 0) error = writeWhole(line);
    if (error != 0) {
      whenFailed(error);
      return;
    }
  }
}

int LineWriter::writeWhole(const std::string& line) const {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = write(fd, line.data() + written, line.size() - written);
    if (count > 0) {
      written += std::size_t(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: resume once it can take more.
      if (const int error = waitUntilWritable(); error != 0) return error;
    } else {
      // A write of some bytes that writes none would be tried again forever.
      return count < 0 ? errno : EIO;
    }
  }
  return 0;
}

int LineWriter::waitUntilWritable() const {
  pollfd output{.fd = fd, .events = POLLOUT, .revents = 0};
  while (poll(&output, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace aim
