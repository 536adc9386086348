// The report line: the monitor's only output, one JSON line per change of the input list.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace aim {

// Application identifiers of the processes recording audio input: no duplicates, no empty
// strings, sorted by the byte order of their composed forms.
using InputList = std::vector<std::string>;

// What the report line remembers between calls. Threading: used on the monitor's queue only.
struct ReportLine {
  // Where lines go: stdout, line-buffered, in the program.
  std::FILE* output = stdout;
  // The list of the last line written; absent until the first line.
  std::optional<InputList> reportedInputs;
};

// Returns the line for inputs, newline included, or absent when an identifier is not UTF-8.
std::optional<std::string> formatReportLine(const InputList& inputs);

// Returns whether two lists hold the same identifiers, position by position, up to
// canonical equivalence.
bool isSameInputList(const InputList& a, const InputList& b);

// Writes one line for inputs unless they equal the last list written. A list that cannot be
// written is not remembered, so the next call tries again.
void report(ReportLine& line, const InputList& inputs);

}  // namespace aim
