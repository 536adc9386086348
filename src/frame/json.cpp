/*
 * Builds the object in one string, with appendJsonString escaping the key and then the values in
 * order. The first text that isn't valid UTF-8 ends the build, and the partial string is
 * discarded.
 */
#include "frame/json.h"

#include "frame/unicode.h"

namespace aim {

bool appendJsonString(std::string& out, std::string_view text) {
  // Checking before the first append is what keeps out unchanged on failure.
  if (!isValidUtf8(text)) return false;
  static constexpr char hexDigits[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hexDigits[(c >> 4) & 0xF];
          out += hexDigits[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

std::optional<std::string> writeJsonObjectOfStrings(std::string_view key,
                                                    const std::vector<std::string>& values) {
  std::string out = "{";
  if (!appendJsonString(out, key)) return std::nullopt;
  out += ":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    if (!appendJsonString(out, values[i])) return std::nullopt;
  }
  out += "]}";
  return out;
}

}  // namespace aim
