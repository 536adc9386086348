#include "audio/naming/units.h"

#include <algorithm>

namespace aim::naming {
namespace {

constexpr std::string_view kUnifiedPrefix = "0::";
constexpr std::string_view kSystemdController = "name=systemd";
constexpr std::string_view kLauncherPrefix = "app-";
constexpr std::string_view kAutostartSuffix = "-autostart";
// A UUID as snapd writes it into a scope's name: 8-4-4-4-12 hexadecimal digits.
constexpr std::size_t kUuidSize = 36;

// Compares ASCII ranges, so the answer does not depend on the locale and a negative char is simply
// refused.
bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for empty text too, so a bare "-" or "@" at the end of a name counts as an empty random
// part.
bool isAllAlphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isAlphanumeric);
}

// Upper-case hexadecimal digits are refused.
bool isUuid(std::string_view text) {
  if (text.size() != kUuidSize) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool isDash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool isHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (isDash ? c != '-' : !isHex) return false;
  }
  return true;
}

// Returns the cgroup path of the line that places the process in systemd's units.
std::optional<std::string_view> findUnitPath(std::string_view cgroupText) {
  // Held back until the text ends, because a "0::" line wins wherever it stands.
  std::optional<std::string_view> systemdPath;
  while (!cgroupText.empty()) {
    const std::size_t end = cgroupText.find('\n');
    const std::string_view line = cgroupText.substr(0, end);
    // Without a final newline the whole rest is removed; npos + 1 would wrap to 0 and the loop
    // would never end.
    cgroupText.remove_prefix(end == std::string_view::npos ? cgroupText.size() : end + 1);
    if (line.starts_with(kUnifiedPrefix)) return line.substr(kUnifiedPrefix.size());
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    if (line.substr(first + 1, second - first - 1) == kSystemdController) {
      systemdPath = line.substr(second + 1);
    }
  }
  return systemdPath;
}

// Returns the text with systemd's \xNN escapes undone; nothing when an escape is broken.
std::optional<std::string> unescapeUnitName(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain.push_back(text[i]);
      continue;
    }
    // An escape takes four characters, so its last digit, at i + 3, must still lie inside the
    // text.
    if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
    int value = 0;
    for (std::size_t digit = i + 2; digit < i + 4; ++digit) {
      const char c = text[digit];
      const int nibble = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : -1;
      if (nibble < 0) return std::nullopt;
      // For \x2d: 2, then 2 * 16 + 13 = 45, which is '-'.
      value = value * 16 + nibble;
    }
    plain.push_back(char(value));
    i += 3;
  }
  return plain;
}

// As the portal's pattern (.+?)(?:\-[[:alnum:]]*) before ".scope" or ".slice": the ID is all but
// the last "-" and the letters and digits after it.
std::optional<std::string_view> readScopeId(std::string_view rest) {
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || !isAllAlphanumeric(rest.substr(dash + 1))) {
    return std::nullopt;
  }
  return rest.substr(0, dash);
}

// As the portal's pattern (.+?)(?:@[[:alnum:]]*|\-autostart)? before ".service": the shortest ID
// that leaves nothing, an instance, or "-autostart".
std::optional<std::string_view> readServiceId(std::string_view rest) {
  // Growing from one character keeps the ID non-empty and finds the shortest: "org.example.App@1f"
  // stops before "@1f", and "player-autostart" gives "player".
  for (std::size_t size = 1; size <= rest.size(); ++size) {
    const std::string_view tail = rest.substr(size);
    if (tail.empty() || tail == kAutostartSuffix ||
        (tail.front() == '@' && isAllAlphanumeric(tail.substr(1)))) {
      return rest.substr(0, size);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Returns the path of the user's unit, from the cgroup root, and the unit itself: as systemd reads
// it (cg_path_get_user_unit), the first part below the user's service manager once slices are
// skipped ("app.slice/app-gnome-foo-1.scope/sub" is that scope, with a subgroup "sub").
std::optional<std::pair<std::string_view, std::string_view>> findUserUnit(
    std::string_view cgroupText, uid_t uid) {
  const std::optional<std::string_view> path = findUnitPath(cgroupText);
  if (!path.has_value()) return std::nullopt;
  const std::string user = std::to_string(uid);
  const std::string userSlice = "user-" + user + ".slice";
  const std::string manager = "user@" + user + ".service";
  // Where the walk is in path, and the last two parts.
  std::size_t offset = 0;
  std::string_view previous;
  bool isBelowManager = false;
  while (offset < path->size()) {
    const std::size_t end = std::min(path->find('/', offset), path->size());
    const std::string_view part = path->substr(offset, end - offset);
    offset = end + 1;
    if (part.empty()) continue;
    if (isBelowManager) {
      if (!part.ends_with(".slice")) return std::pair(path->substr(0, end), part);
    } else if (part == manager && previous == userSlice) {
      isBelowManager = true;
    }
    previous = part;
  }
  return std::nullopt;
}

}  // namespace

std::string readUnitCgroupPath(std::string_view cgroupText, uid_t uid) {
  const auto found = findUserUnit(cgroupText, uid);
  return found.has_value() ? std::string(found->first) : std::string();
}

std::string readUserUnit(std::string_view cgroupText, uid_t uid) {
  const auto found = findUserUnit(cgroupText, uid);
  return found.has_value() ? std::string(found->second) : std::string();
}

std::optional<std::string> readLauncherUnitId(std::string_view unit) {
  if (!unit.starts_with(kLauncherPrefix)) return std::nullopt;
  std::string_view body = unit.substr(kLauncherPrefix.size());
  const auto readId = [](std::string_view rest) -> std::optional<std::string_view> {
    if (rest.ends_with(".scope") || rest.ends_with(".slice")) {
      return readScopeId(rest.substr(0, rest.size() - 6));
    }
    if (rest.ends_with(".service")) return readServiceId(rest.substr(0, rest.size() - 8));
    return std::nullopt;
  };
  // The launcher's name is optional, and tried first: app-gnome-org.example.App-12.scope.
  std::optional<std::string_view> id;
  const std::size_t dash = body.find('-');
  if (dash != std::string_view::npos && dash > 0 && isAllAlphanumeric(body.substr(0, dash))) {
    id = readId(body.substr(dash + 1));
  }
  // For app-player-12.scope, "player" is first taken as a launcher; the "12" left has no dash and
  // gives no ID, so the whole body is read and gives "player".
  if (!id.has_value()) id = readId(body);
  if (!id.has_value()) return std::nullopt;
  // Unescaped only after the cuts, so that an escaped dash is not taken for a separator:
  // app-my\x2dapp-12.scope gives "my-app".
  std::optional<std::string> plain = unescapeUnitName(*id);
  if (!plain.has_value() || plain->empty()) return std::nullopt;
  return plain;
}

std::optional<SnapApplication> readSnapUnit(std::string_view unit) {
  constexpr std::string_view kPrefix = "snap.";
  constexpr std::string_view kSuffix = ".scope";
  if (!unit.starts_with(kPrefix) || !unit.ends_with(kSuffix)) return std::nullopt;
  // In "snap.scope" prefix and suffix share a dot and the count wraps; substr then yields "scope",
  // which the size check below refuses.
  std::string_view body =
      unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size());
  // <snap>.<app>-<UUID>, or with a dot before the UUID as older snapd wrote it.
  if (body.size() < kUuidSize + 2 || !isUuid(body.substr(body.size() - kUuidSize))) {
    return std::nullopt;
  }
  // Found by counting back from the end, since the UUID holds dashes itself.
  const char separator = body[body.size() - kUuidSize - 1];
  if (separator != '-' && separator != '.') return std::nullopt;
  body = body.substr(0, body.size() - kUuidSize - 1);
  const std::size_t dot = body.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == body.size()) return std::nullopt;
  const std::string_view snap = body.substr(0, dot);
  const std::string_view app = body.substr(dot + 1);
  if (app.find('.') != std::string_view::npos) return std::nullopt;  // a hook's scope
  return SnapApplication{.snap = std::string(snap), .app = std::string(app)};
}

}  // namespace aim::naming
