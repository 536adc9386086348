// UTF-8 checks and canonical composition, for comparing and ordering identifiers as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace aim {

// Returns whether text is well-formed UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Returns the canonically composed (NFC) form of text, or absent when text is not valid UTF-8.
std::optional<std::string> composeCanonically(std::string_view text);

// Returns whether two texts are the same bytes, or valid UTF-8 and canonically equivalent.
bool isSameText(std::string_view a, std::string_view b);

}  // namespace aim
