// The report line: the monitor's only output, one JSON line per change of the input list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/line_output.h"

namespace aim {

// Application identifiers of the processes recording audio input: no duplicates, no empty
// strings, sorted by the byte order of their composed forms.
using InputList = std::vector<std::string>;

// What the report line remembers between calls. Threading: used on the monitor's queue only.
struct ReportLine {
  // Where lines go: stdout's writer, in the program.
  LineOutput& output;
  // The list of the last line the output is known to have taken: written whole, or begun,
  // which is always finished. Absent until then.
  std::optional<InputList> reportedInputs = std::nullopt;
  // The list of the last line offered, while it is not known to be taken: it may still wait in
  // the output, behind a parent that does not read.
  std::optional<InputList> waitingInputs = std::nullopt;
};

// Returns the line for inputs, newline included, or absent when an identifier is not UTF-8.
std::optional<std::string> formatReportLine(const InputList& inputs);

// Returns whether two lists hold the same identifiers, position by position, up to
// canonical equivalence.
bool isSameInputList(const InputList& a, const InputList& b);

// Hands the line for inputs to the output unless the parent is to see that list last already;
// never waits. It replaces a line still waiting, as every line is a whole snapshot; a list back
// to the last one taken withdraws the waiting line instead. A list that cannot be written is not
// remembered, so the next call tries again.
void report(ReportLine& line, const InputList& inputs);

}  // namespace aim
