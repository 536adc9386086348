// Where the live service expects libpulse's server socket, as libpulse itself finds it.
#include "audio/pulse/socket_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace aim::pulse {
namespace {

// Each row hands findSocketPath a ServerEnvironment value, so the variables of the test process
// are neither read nor changed. A pulseServer that is set decides alone: when it yields no local
// absolute path, the result is nullopt even if a runtime directory is given. Otherwise runtimePath
// comes next and gets "/native" appended, then xdgRuntimeDir with "/pulse/native"; "/run/user/7/"
// gives "/run/user/7/pulse/native", without a doubled slash.
TEST(FindSocketPath, FollowsLibpulsesOwnLookup) {
  const struct {
    const char* name;
    // A field left out of a row is unset, which differs from one set to "": an unset pulseServer
    // lets the lookup go on to the directories, an empty one ends it with nullopt.
    ServerEnvironment environment;
    std::optional<std::string> expected;
  } kCases[] = {
      {"PULSE_SERVER as unix:", {.pulseServer = "unix:/srv/a/native"}, "/srv/a/native"},
      {"PULSE_SERVER as a path", {.pulseServer = "/srv/a/native"}, "/srv/a/native"},
      {"PULSE_SERVER with white space around",
       {.pulseServer = " unix:/srv/a/native\n"},
       "/srv/a/native"},
      {"PULSE_SERVER before the runtime directories",
       {.pulseServer = "unix:/srv/a/native",
        .runtimePath = "/srv/runtime",
        .xdgRuntimeDir = "/run/user/7"},
       "/srv/a/native"},
      {"PULSE_SERVER over TCP: no fallback to the runtime directory",
       {.pulseServer = "tcp:localhost:4713", .xdgRuntimeDir = "/run/user/7"},
       std::nullopt},
      {"PULSE_SERVER as a host name", {.pulseServer = "soundhost"}, std::nullopt},
      {"PULSE_SERVER listing two servers",
       {.pulseServer = "unix:/srv/a/native /srv/b/native"},
       std::nullopt},
      {"PULSE_SERVER for another machine",
       {.pulseServer = "{1234}unix:/srv/a/native"},
       std::nullopt},
      {"PULSE_SERVER relative", {.pulseServer = "unix:srv/native"}, std::nullopt},
      {"PULSE_SERVER empty", {.pulseServer = "", .xdgRuntimeDir = "/run/user/7"}, std::nullopt},
      {"PULSE_SERVER naming a directory", {.pulseServer = "/srv/a/"}, std::nullopt},
      {"PULSE_RUNTIME_PATH before XDG_RUNTIME_DIR",
       {.runtimePath = "/srv/runtime", .xdgRuntimeDir = "/run/user/7"},
       "/srv/runtime/native"},
      {"PULSE_RUNTIME_PATH empty",
       {.runtimePath = "", .xdgRuntimeDir = "/run/user/7"},
       std::nullopt},
      {"XDG_RUNTIME_DIR", {.xdgRuntimeDir = "/run/user/7"}, "/run/user/7/pulse/native"},
      {"XDG_RUNTIME_DIR with a trailing slash",
       {.xdgRuntimeDir = "/run/user/7/"},
       "/run/user/7/pulse/native"},
      {"XDG_RUNTIME_DIR empty", {.xdgRuntimeDir = ""}, std::nullopt},
      {"XDG_RUNTIME_DIR relative", {.xdgRuntimeDir = "run/user/7"}, std::nullopt},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing whole optionals lets a row that expects nullopt fail on any path, and a missing
    // path fail without being dereferenced.
    EXPECT_EQ(findSocketPath(c.environment), c.expected);
  }
}

}  // namespace
}  // namespace aim::pulse
