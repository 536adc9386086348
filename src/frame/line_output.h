// Where the monitor's lines go: stdout through a writer of its own in the program (LineWriter),
// a twin stepped by tests (ManualOutput). Handing a line over never waits for the parent.
#pragma once

#include <string>

namespace aim {

// An output that holds at most one line waiting, besides one it has begun to write. A line
// begun is always written whole; a waiting line has not begun, and can still be replaced or
// withdrawn. Threading: implementations say.
class LineOutput {
 public:
  virtual ~LineOutput() = default;

  // Hands a line over (its newline included), to be written whole as soon as the output can
  // take it. It waits in place of any line still waiting, which is dropped.
  virtual void offer(std::string line) = 0;
  // Drops the waiting line; returns false when there is none (none was offered, or the output
  // has begun the last one offered).
  virtual bool withdraw() = 0;
};

}  // namespace aim
