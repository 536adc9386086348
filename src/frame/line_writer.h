// The program's output: a thread of its own writes the monitor's lines to a descriptor (stdout),
// so that the work queue only hands lines over, and a parent that stops reading holds up
// nothing but this thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame/line_output.h"

namespace aim {

// Writes each line whole, in order, resuming a partial write. A line is begun only once the
// descriptor polls writable: until then a newer line replaces it, so that while the parent does
// not read, one line waits and memory stays flat. A descriptor the parent left non-blocking works
// the same way (EAGAIN: wait for POLLOUT, then resume). The descriptor's flags are never changed:
// its open file description is shared with the parent (a terminal, say).
// Threading: offer and withdraw may be called from any thread; whenFailed runs on the writer's.
class LineWriter final : public LineOutput {
 public:
  // Starts the writer's thread. whenFailed runs on it, with the error number, when the
  // descriptor fails a write or a wait for good (EPIPE: no reader is left); nothing is written
  // after that.
  LineWriter(int fd, std::function<void(int error)> whenFailed);
  // Stops the thread after the line being written, dropping a waiting one: a reader that will
  // not read again must close its end first.
  ~LineWriter() override;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void offer(std::string line) override;
  bool withdraw() override;

 private:
  void writeLines();
  // Returns 0 once the whole line is written, or the error that stopped it.
  int writeWhole(const std::string& line) const;
  // Returns 0 once the descriptor polls writable (or in error, which the next write tells), or
  // the error of the poll itself.
  int waitUntilWritable() const;

  const int fd;
  const std::function<void(int error)> whenFailed;
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::string> waiting;
  bool isStopping = false;
  std::thread writer;
};

}  // namespace aim
