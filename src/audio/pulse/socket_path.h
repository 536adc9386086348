// Where libpulse will look for its server's socket, so that the live service can watch for that
// socket to appear instead of polling for a server. Kept free of libpulse.
#pragma once

#include <optional>
#include <string>

namespace aim::pulse {

// The variables through which libpulse finds its server when no configuration file names one;
// null when unset.
struct ServerEnvironment {
  const char* pulseServer = nullptr;    // PULSE_SERVER
  const char* runtimePath = nullptr;    // PULSE_RUNTIME_PATH
  const char* xdgRuntimeDir = nullptr;  // XDG_RUNTIME_DIR
};

// Returns the variables as this process's environment has them.
ServerEnvironment readServerEnvironment();

// Returns the unix socket libpulse connects to first, as libpulse chooses it: the one
// PULSE_SERVER names ("unix:/path" or "/path"); without PULSE_SERVER, "native" in
// PULSE_RUNTIME_PATH, else in $XDG_RUNTIME_DIR/pulse. Returns nothing when that is not a single
// local socket with an absolute path (a TCP address, a list of servers, an empty or relative
// value, nothing set): then there is no file whose appearance means a server.
std::optional<std::string> findSocketPath(const ServerEnvironment& environment);

}  // namespace aim::pulse
