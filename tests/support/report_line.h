// The report line a test expects, built apart from the program's own writer.
#pragma once

#include <string>
#include <vector>

namespace aim::testing {

// Builds the line for identifiers given already escaped, in the order given.
inline std::string makeReportLine(const std::vector<std::string>& escaped) {
  std::string line = R"({"inputs":[)";
  for (std::size_t i = 0; i < escaped.size(); ++i) line += (i ? ",\"" : "\"") + escaped[i] + "\"";
  return line + "]}";
}

}  // namespace aim::testing
