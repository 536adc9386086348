// Where libpipewire will look for the PipeWire server's socket, so that the live service can
// watch for that socket to appear (with the generic socket watch) instead of polling for a server.
// Kept free of libpipewire so that it can be tested without a server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace aim::pipewire {

// The variables through which libpipewire's native protocol finds its server; null when unset.
struct RemoteEnvironment {
  const char* remote = nullptr;         // PIPEWIRE_REMOTE
  const char* runtimeDir = nullptr;     // PIPEWIRE_RUNTIME_DIR
  const char* xdgRuntimeDir = nullptr;  // XDG_RUNTIME_DIR
  const char* userProfile = nullptr;    // USERPROFILE
};

// Returns the variables as this process's environment has them.
RemoteEnvironment readRemoteEnvironment();

// Returns the unix socket libpipewire (0.3.65) tries first, as it chooses it: the name is
// PIPEWIRE_REMOTE when set and not empty, else "pipewire-0"; an absolute name is the socket
// itself; any other name lies in the first of PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR and
// USERPROFILE that is set (set but empty counts, and is not skipped), or in /run/pipewire when
// none is. Returns nothing when that is not a socket with an absolute path (a relative or empty
// runtime directory), or names a directory: then no file's appearance means a server.
std::optional<std::string> findSocketPath(const RemoteEnvironment& environment);

// Returns whether the socket findSocketPath names is the only one libpipewire tries: it is when
// PIPEWIRE_REMOTE is absolute or no runtime directory is set; otherwise /run/pipewire is tried
// after it, and a server there is found with no file appearing where the first one was looked for.
bool isOnlySocket(const RemoteEnvironment& environment);

// Returns every socket libpipewire tries, in order: the one findSocketPath names, then the
// system one unless isOnlySocket; empty when the first is no path worth looking at, so that
// whether a server may answer cannot be told from files.
std::vector<std::string> listSocketPaths(const RemoteEnvironment& environment);

}  // namespace aim::pipewire
