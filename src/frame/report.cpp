#include "frame/report.h"

#include <algorithm>

#include "frame/json.h"
#include "frame/unicode.h"

namespace aim {

std::optional<std::string> formatReportLine(const InputList& inputs) {
  auto line = writeJsonObjectOfStrings("inputs", inputs);
  if (line) *line += '\n';
  return line;
}

bool isSameInputList(const InputList& a, const InputList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return isSameText(x, y); });
}

void report(ReportLine& line, const InputList& inputs) {
  if (line.reportedInputs && isSameInputList(*line.reportedInputs, inputs)) return;
  const auto text = formatReportLine(inputs);
  if (!text) return;
  line.reportedInputs = inputs;
  // One write of the whole line: on a line-buffered stream it leaves at once, in one piece.
  std::fwrite(text->data(), 1, text->size(), line.output);
}

}  // namespace aim
