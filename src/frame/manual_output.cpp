/*
 * While reading is off, one slot keeps just the newest line offered, until it is withdrawn, begun
 * or flushed.
 */
#include "frame/manual_output.h"

namespace aim {

void ManualOutput::offer(std::string line) {
  if (isReading) {
    written.push_back(std::move(line));
  } else {
    waiting = std::move(line);
  }
}

bool ManualOutput::withdraw() {
  if (!waiting) return false;
  waiting.reset();
  return true;
}

void ManualOutput::beginWaitingLine() {
  if (begun || !waiting) return;
  begun = std::move(waiting);
  // A moved-from optional still holds a value, so it must be emptied.
  waiting.reset();
}

void ManualOutput::resumeReading() {
  isReading = true;
  for (auto* line : {&begun, &waiting}) {
    if (*line) written.push_back(std::move(**line));
    line->reset();
  }
}

}  // namespace aim
