// The output's test twin: it writes lines only as the test lets it, as ManualQueue runs work only
// as the test advances its clock. By default its parent reads: a line offered is written at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/line_output.h"

namespace aim {

// Threading: single-threaded; every call comes from the test's thread.
class ManualOutput final : public LineOutput {
 public:
  void offer(std::string line) override;
  bool withdraw() override;

  // Writes nothing more, as stdout when the parent stops reading: lines offered wait.
  void stopReading() { isReading = false; }
  // Begins the waiting line, as the writer does when stdout takes part of it: it is no longer
  // replaced or withdrawn, and is written whole before any other. Does nothing when no line
  // waits, or one is begun already.
  void beginWaitingLine();
  // Writes again: the line begun, then the waiting one, and from now on each line offered.
  void resumeReading();
  // Returns the lines written since the last call, each with its newline.
  std::vector<std::string> takeLines() { return std::exchange(written, {}); }
  // Returns whether a line waits, offered and not begun.
  bool hasWaitingLine() const { return waiting.has_value(); }

 private:
  bool isReading = true;
  std::optional<std::string> begun;
  std::optional<std::string> waiting;
  std::vector<std::string> written;
};

}  // namespace aim
