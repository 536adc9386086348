#include "audio/pulse/socket_path.h"

#include <cstdlib>
#include <string_view>

#include "frame/paths.h"

namespace aim::pulse {

// The pointers lead into the process environment itself, so a later setenv or unsetenv can
// invalidate them.
ServerEnvironment readServerEnvironment() {
  return {.pulseServer = std::getenv("PULSE_SERVER"),
          .runtimePath = std::getenv("PULSE_RUNTIME_PATH"),
          .xdgRuntimeDir = std::getenv("XDG_RUNTIME_DIR")};
}

std::optional<std::string> findSocketPath(const ServerEnvironment& environment) {
  constexpr std::string_view kUnixPrefix = "unix:";
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  if (environment.pulseServer != nullptr) {
    // libpulse splits the value at white space into servers tried in turn.
    std::string_view server = environment.pulseServer;
    const std::size_t first = server.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    server = server.substr(first, server.find_last_not_of(kSpace) - first + 1);
    if (server.find_first_of(kSpace) != std::string_view::npos) return std::nullopt;
    if (server.starts_with(kUnixPrefix)) server.remove_prefix(kUnixPrefix.size());
    return normalizeFilePath(server);
  }
  // A runtime directory that is not absolute (empty, say) is not one libpulse can use either.
  const auto inDirectory = [&](const char* base, const char* name) -> std::optional<std::string> {
    if (base[0] != '/') return std::nullopt;
    return normalizeFilePath(std::string(base) + name);
  };
  if (environment.runtimePath != nullptr) return inDirectory(environment.runtimePath, "/native");
  if (environment.xdgRuntimeDir != nullptr) {
    return inDirectory(environment.xdgRuntimeDir, "/pulse/native");
  }
  return std::nullopt;
}

}  // namespace aim::pulse
