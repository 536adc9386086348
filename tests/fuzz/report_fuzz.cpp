// Fuzzes the identifier ordering and the report writer: any set of identifiers a client can
// choose must give one exact report line that a strict JSON parser reads back as the sorted,
// duplicate-free list of those that are text (not empty, at most 255 bytes, UTF-8, no NUL).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audio/queries.h"
#include "audio/simulated_service.h"
#include "frame/report.h"
#include "frame/unicode.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The first byte separates identifiers in the rest of the input, so any byte, NUL included,
// can stand inside an identifier.
std::vector<std::string> splitIdentifiers(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> identifiers;
  if (size == 0) return identifiers;
  const char separator = static_cast<char>(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t start = 0;
  for (std::size_t end; (end = rest.find(separator, start)) != std::string_view::npos;
       start = end + 1) {
    identifiers.emplace_back(rest.substr(start, end - start));
  }
  identifiers.emplace_back(rest.substr(start));
  return identifiers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto identifiers = splitIdentifiers(data, size);

  // The writer refuses exactly the lists that hold text which is not UTF-8.
  bool isAllValid = true;
  for (const auto& identifier : identifiers)
    isAllValid = isAllValid && aim::isValidUtf8(identifier);
  require(aim::formatReportLine(identifiers).has_value() == isAllValid);

  // What the monitor can report: text that is not empty, no longer than an application's name
  // can be, is UTF-8 and holds no NUL.
  const auto isUsable = [](const std::string& identifier) {
    return !identifier.empty() && identifier.size() <= aim::kMaxBundleIdBytes &&
           aim::isValidUtf8(identifier) && identifier.find('\0') == std::string::npos;
  };

  aim::SimulatedAudioService service;
  for (const auto& identifier : identifiers) {
    service.addProcess({.runningInput = 1, .bundleId = identifier});
  }
  const aim::InputList inputs = aim::readInputs(service);

  // Sorted by composed form, strictly: no two equivalent identifiers, none empty or invalid,
  // and each the first of its equivalents as read.
  std::vector<std::string> keys;
  for (const auto& input : inputs) {
    require(isUsable(input));
    const auto key = aim::composeCanonically(input);
    require(key.has_value());
    require(keys.empty() || keys.back() < *key);
    keys.push_back(*key);
    for (const auto& identifier : identifiers) {
      if (isUsable(identifier) && aim::composeCanonically(identifier) == key) {
        require(identifier == input);
        break;
      }
    }
  }
  // Nothing usable is lost.
  for (const auto& identifier : identifiers) {
    if (!isUsable(identifier)) continue;
    require(std::binary_search(keys.begin(), keys.end(), *aim::composeCanonically(identifier)));
  }

  // One line: a single newline at its end, no raw control character, no bare slash, and
  // a strict parser reads back exactly the list.
  const auto line = aim::formatReportLine(inputs);
  require(line.has_value());
  require(!line->empty() && line->back() == '\n');
  const std::string_view body(line->data(), line->size() - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    require(static_cast<unsigned char>(body[i]) >= 0x20);
    if (body[i] == '/') require(i > 0 && body[i - 1] == '\\');
  }
  const auto parsed = nlohmann::json::parse(body);
  require(parsed.is_object() && parsed.size() == 1 && parsed.contains("inputs"));
  require(parsed["inputs"].get<std::vector<std::string>>() == inputs);
  return 0;
}
