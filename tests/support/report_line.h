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

// Identifiers of this many bytes (fewer than the 256 that any identifier may have), and enough of
// them that their line is longer than a page of a pipe (PIPE_BUF, 4096 bytes): about 4.8 kB. Such
// a line can be written in part.
constexpr std::size_t kLongIdentifierBytes = 250;
constexpr int kLongLineIdentifiers = 19;

// Returns an identifier of kLongIdentifierBytes that sorts by its index (0 to 899).
inline std::string makeLongIdentifier(int index) {
  std::string identifier = "org.example.Long" + std::to_string(100 + index) + ".";
  identifier.resize(kLongIdentifierBytes, 'x');
  return identifier;
}

}  // namespace aim::testing
