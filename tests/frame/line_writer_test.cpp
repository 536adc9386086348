// The program's output against real pipes: lines written whole and in order, a full pipe that
// keeps only the newest line waiting, a non-blocking pipe that works the same, and a reader that
// goes away. Every wait blocks on a read or an event, never on time.
#include "frame/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace aim {
namespace {

// A line far longer than the pipe (one page, once shrunk): while it is being written, the
// writer stays inside it until the reader has read nearly all of it.
constexpr std::size_t kLongLineBytes = 100'000;
constexpr int kPipePageBytes = 4096;

std::string makeLine(const std::string& text) { return text + '\n'; }

// The error the writer failed with, once it has. Threading: any thread.
class FailureLog {
 public:
  void record(int error) {
    std::lock_guard lock(mutex);
    failure = error;
    changed.notify_all();
  }
  // Waits until the writer has failed, and returns the error.
  int waitForFailure() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return failure.has_value(); });
    return *failure;
  }
  bool hasFailed() {
    std::lock_guard lock(mutex);
    return failure.has_value();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> failure;
};

// Parameter: whether the pipe's write end is non-blocking, as some parents hand stdout over.
class LineWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // As the program does before its output starts: a reader gone is EPIPE, not death.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, kPipePageBytes), kPipePageBytes);
    if (GetParam()) {
      ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    }
    writer.emplace(fds[1], [this](int error) { failures.record(error); });
  }
  void TearDown() override {
    // A writer in the middle of a line is let go by its reader going away.
    closeReader();
    writer.reset();
    close(fds[1]);
  }

  void closeReader() {
    if (fds[0] >= 0) close(std::exchange(fds[0], -1));
  }
  // Reads exactly count bytes, blocking.
  std::string readBytes(std::size_t count) {
    std::string text(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = read(fds[0], text.data() + done, count - done);
      if (got <= 0) break;
      done += std::size_t(got);
    }
    text.resize(done);
    return text;
  }
  // Reads one line, its newline included, blocking.
  std::string readLine() {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
      if (read(fds[0], &byte, 1) != 1) break;
      line += byte;
    }
    return line;
  }
  // Stops the writer and reads what is left until the pipe's end.
  std::string readRest() {
    writer.reset();
    close(std::exchange(fds[1], -1));
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
  }
  // Fills the pipe through another open of it, which alone is non-blocking, and returns what it
  // wrote.
  std::string fillPipe() {
    const std::string filler(kPipePageBytes, 'f');
    const int other = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                           O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(write(other, filler.data(), filler.size()), ssize_t(filler.size()));
    close(other);
    return filler;
  }
  // Offers a line longer than the pipe and reads its first byte: from then on the writer is
  // inside it, and stays there until the reader takes the rest.
  std::string beginLongLine() {
    const std::string line = makeLine(std::string(kLongLineBytes - 1, 'L'));
    writer->offer(line);
    EXPECT_EQ(readBytes(1), "L");
    return line;
  }

  int fds[2] = {-1, -1};
  FailureLog failures;
  std::optional<LineWriter> writer;
};

TEST_P(LineWriterTest, WritesEachLineWholeAndInOrderToAReadingParent) {
  const std::string lines[] = {makeLine("{\"inputs\":[]}"),
                               makeLine(std::string(kLongLineBytes, 'x')),
                               makeLine("{\"inputs\":[\"org.example.App\"]}")};
  for (const std::string& line : lines) {
    writer->offer(line);
    EXPECT_EQ(readBytes(line.size()), line);
  }
  EXPECT_EQ(readRest(), "");
  EXPECT_FALSE(failures.hasFailed());
}

TEST_P(LineWriterTest, AFullPipeKeepsOnlyTheNewestLineWaiting) {
  const std::string begun = beginLongLine();
  for (int i = 0; i < 1000; ++i) writer->offer(makeLine("line " + std::to_string(i)));
  EXPECT_EQ(readBytes(begun.size() - 1), begun.substr(1)) << "the line begun was cut";
  EXPECT_EQ(readLine(), makeLine("line 999"));
  EXPECT_EQ(readRest(), "");
}

TEST_P(LineWriterTest, WhileThePipeIsFullALineWaitsUnbegunAndTheNewestReplacesIt) {
  const std::string filler = fillPipe();
  writer->offer(makeLine("replaced"));
  writer->offer(makeLine("withdrawn"));
  EXPECT_TRUE(writer->withdraw());
  writer->offer(makeLine("newest"));
  EXPECT_EQ(readBytes(filler.size()), filler);
  EXPECT_EQ(readLine(), makeLine("newest"));
  EXPECT_EQ(readRest(), "");
}

TEST_P(LineWriterTest, AWithdrawnLineIsNeverWrittenAndALineBegunCannotBe) {
  const std::string begun = beginLongLine();
  EXPECT_FALSE(writer->withdraw()) << "nothing waits: the line offered is begun";
  writer->offer(makeLine("withdrawn"));
  EXPECT_TRUE(writer->withdraw());
  EXPECT_FALSE(writer->withdraw());
  EXPECT_EQ(readBytes(begun.size() - 1), begun.substr(1));
  writer->offer(makeLine("after"));
  EXPECT_EQ(readLine(), makeLine("after"));
  EXPECT_EQ(readRest(), "");
}

TEST_P(LineWriterTest, AReaderThatGoesAwayEndsTheWriterWithEpipe) {
  writer->offer(makeLine("read"));
  EXPECT_EQ(readLine(), makeLine("read"));
  closeReader();
  writer->offer(makeLine("due"));
  EXPECT_EQ(failures.waitForFailure(), EPIPE);
}

TEST_P(LineWriterTest, AReaderThatGoesAwayInTheMiddleOfALineEndsTheWriterWithEpipe) {
  beginLongLine();
  closeReader();
  EXPECT_EQ(failures.waitForFailure(), EPIPE);
}

INSTANTIATE_TEST_SUITE_P(Pipes, LineWriterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

TEST(LineWriter, AnyOtherErrorEndsTheWriterWithIt) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FailureLog failures;
  {
    LineWriter writer(full, [&failures](int error) { failures.record(error); });
    writer.offer(makeLine("{\"inputs\":[]}"));
    EXPECT_EQ(failures.waitForFailure(), ENOSPC);
  }
  close(full);
}

}  // namespace
}  // namespace aim
