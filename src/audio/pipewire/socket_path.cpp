#include "audio/pipewire/socket_path.h"

#include <cstdlib>
#include <string_view>

#include "frame/paths.h"

namespace aim::pipewire {
namespace {

// The name libpipewire connects to when PIPEWIRE_REMOTE does not name one.
constexpr char kDefaultRemote[] = "pipewire-0";
// Where libpipewire looks when no runtime directory is set (and, after it, when the socket in the
// runtime directory fails; that second try is not watched).
constexpr char kSystemRuntimeDir[] = "/run/pipewire";

std::string_view readRemoteName(const RemoteEnvironment& environment) {
  return environment.remote != nullptr && environment.remote[0] != '\0'
             ? std::string_view(environment.remote)
             : std::string_view(kDefaultRemote);
}

}  // namespace

RemoteEnvironment readRemoteEnvironment() {
  return {.remote = std::getenv("PIPEWIRE_REMOTE"),
          .runtimeDir = std::getenv("PIPEWIRE_RUNTIME_DIR"),
          .xdgRuntimeDir = std::getenv("XDG_RUNTIME_DIR"),
          .userProfile = std::getenv("USERPROFILE")};
}

bool isOnlySocket(const RemoteEnvironment& environment) {
  return readRemoteName(environment).starts_with('/') ||
         (environment.runtimeDir == nullptr && environment.xdgRuntimeDir == nullptr &&
          environment.userProfile == nullptr);
}

std::optional<std::string> findSocketPath(const RemoteEnvironment& environment) {
  const std::string_view name = readRemoteName(environment);
  if (name.starts_with('/')) return normalizeFilePath(name);
  for (const char* directory :
       {environment.runtimeDir, environment.xdgRuntimeDir, environment.userProfile}) {
    // The first one set is the one used, even empty ("/pipewire-0" then, no directory anyone
    // means) or relative (to the working directory): neither is a path worth watching.
    if (directory == nullptr) continue;
    if (directory[0] != '/') return std::nullopt;
    return normalizeFilePath(std::string(directory) + "/" + std::string(name));
  }
  return normalizeFilePath(std::string(kSystemRuntimeDir) + "/" + std::string(name));
}

std::vector<std::string> listSocketPaths(const RemoteEnvironment& environment) {
  const std::optional<std::string> first = findSocketPath(environment);
  if (!first.has_value()) return {};
  std::vector<std::string> paths = {*first};
  if (!isOnlySocket(environment)) {
    const std::optional<std::string> system = normalizeFilePath(
        std::string(kSystemRuntimeDir) + "/" + std::string(readRemoteName(environment)));
    if (system.has_value() && *system != *first) paths.push_back(*system);
  }
  return paths;
}

}  // namespace aim::pipewire
