#include "frame/report.h"

#include <algorithm>

#include "frame/json.h"
#include "frame/unicode.h"

namespace aim {

namespace {

bool isSame(const std::optional<InputList>& last, const InputList& inputs) {
  return last && isSameInputList(*last, inputs);
}

}  // namespace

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
  if (isSame(line.waitingInputs ? line.waitingInputs : line.reportedInputs, inputs)) return;
  auto text = formatReportLine(inputs);
  if (!text) return;
  // The last line offered is out of date. Withdrawn, it is never written; refused, the output
  // has begun it, and it will be written whole before anything offered now.
  if (line.waitingInputs) {
    if (!line.output.withdraw()) line.reportedInputs = std::move(line.waitingInputs);
    line.waitingInputs.reset();
  }
  if (isSame(line.reportedInputs, inputs)) return;
  line.output.offer(std::move(*text));
  line.waitingInputs = inputs;
}

}  // namespace aim
