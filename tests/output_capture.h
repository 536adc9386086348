// Captures what the monitor writes to a stream, so tests can read its lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace aim::testing {

// Threading: single-threaded.
class OutputCapture {
  // Declared before file, which is opened on them.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::size_t taken = 0;

 public:
  OutputCapture() : file(open_memstream(&buffer, &size)) {}
  ~OutputCapture() {
    std::fclose(file);
    std::free(buffer);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Returns the lines written since the last call, each with its newline.
  std::vector<std::string> takeLines() {
    std::fflush(file);
    std::vector<std::string> lines;
    const std::string text(buffer + taken, size - taken);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start + 1));
    }
    taken += start;
    return lines;
  }

  // Returns everything written so far.
  std::string readAll() {
    std::fflush(file);
    return std::string(buffer, size);
  }

  std::FILE* file;
};

}  // namespace aim::testing
