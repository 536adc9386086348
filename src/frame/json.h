// A small JSON writer for the report line, whose exact bytes the parent relies on: compact,
// UTF-8, slashes escaped, control characters as \u00xx, everything else as itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aim {

// Appends text as a JSON string literal; returns false, leaving out unchanged, when text is
// not valid UTF-8.
bool appendJsonString(std::string& out, std::string_view text);

// Returns {"<key>":["a","b",...]} for the given strings, or absent when one of them is not
// valid UTF-8.
std::optional<std::string> writeJsonObjectOfStrings(std::string_view key,
                                                    const std::vector<std::string>& values);

}  // namespace aim
