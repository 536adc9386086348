// Where the live service expects the PipeWire server's socket, for each way the environment can
// name it (as libpipewire 0.3.65 was seen to connect, traced with strace).
#include "audio/pipewire/socket_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace aim::pipewire {
namespace {

// Runs a table of environments through findSocketPath and isOnlySocket, which must agree on how a
// name and a directory combine. An absolute remote overrides the directories; any other remote is
// appended to the first directory that is set, so "a/b" under "/run/user/7" gives
// "/run/user/7/a/b".
TEST(FindSocketPath, FollowsLibpipewiresOwnLookupAndKnowsWhenItFallsBack) {
  const struct {
    const char* name;
    // A field left out of a row is not the same as an empty one: with nothing set the path is
    // under /run/pipewire, while an empty xdgRuntimeDir gives no path at all. Only an empty remote
    // acts as if unset.
    RemoteEnvironment environment;
    // Holds nullopt where no socket can be named, as for a relative or empty directory, or a
    // remote that ends in a slash.
    std::optional<std::string> expected;
    // Independent of expected: "/srv/pw/" names no socket and is still the only one, while a
    // relative directory names none and leaves this false.
    bool isOnly = false;  // no /run/pipewire after it
  } kCases[] = {
      {"XDG_RUNTIME_DIR alone", {.xdgRuntimeDir = "/run/user/7"}, "/run/user/7/pipewire-0"},
      {"PIPEWIRE_RUNTIME_DIR before XDG_RUNTIME_DIR",
       {.runtimeDir = "/srv/pw", .xdgRuntimeDir = "/run/user/7"},
       "/srv/pw/pipewire-0"},
      {"XDG_RUNTIME_DIR before USERPROFILE",
       {.xdgRuntimeDir = "/run/user/7", .userProfile = "/home/u"},
       "/run/user/7/pipewire-0"},
      {"USERPROFILE last", {.userProfile = "/home/u"}, "/home/u/pipewire-0"},
      {"no runtime directory: the system one", {}, "/run/pipewire/pipewire-0", true},
      {"PIPEWIRE_REMOTE as a name",
       {.remote = "pipewire-1", .xdgRuntimeDir = "/run/user/7"},
       "/run/user/7/pipewire-1"},
      {"PIPEWIRE_REMOTE as a name without a runtime directory",
       {.remote = "pipewire-1"},
       "/run/pipewire/pipewire-1",
       true},
      {"PIPEWIRE_REMOTE as an absolute path, before every directory",
       {.remote = "/srv/sock", .runtimeDir = "/srv/pw", .xdgRuntimeDir = "/run/user/7"},
       "/srv/sock",
       true},
      {"PIPEWIRE_REMOTE empty: the default name",
       {.remote = "", .xdgRuntimeDir = "/run/user/7"},
       "/run/user/7/pipewire-0"},
      {"PIPEWIRE_REMOTE with a folder in it",
       {.remote = "a/b", .xdgRuntimeDir = "/run/user/7"},
       "/run/user/7/a/b"},
      {"PIPEWIRE_REMOTE naming a directory", {.remote = "/srv/pw/"}, std::nullopt, true},
      {"a trailing slash on the directory",
       {.xdgRuntimeDir = "/run/user/7/"},
       "/run/user/7/pipewire-0"},
      {"PIPEWIRE_RUNTIME_DIR set but empty is used, not skipped",
       {.runtimeDir = "", .xdgRuntimeDir = "/run/user/7"},
       std::nullopt},
      {"XDG_RUNTIME_DIR relative", {.xdgRuntimeDir = "run/user/7"}, std::nullopt},
      {"XDG_RUNTIME_DIR empty", {.xdgRuntimeDir = ""}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findSocketPath(c.environment), c.expected);
    EXPECT_EQ(isOnlySocket(c.environment), c.isOnly);
  }
}

// Checks the whole list of candidates, where a system socket equal to the first is listed once.
TEST(ListSocketPaths, NamesTheSystemSocketAfterTheFirstWhereLibpipewireFallsBackToIt) {
  const struct {
    const char* name;
    RemoteEnvironment environment;
    // Order counts, since vectors compare element by element. The list is empty when the first
    // socket cannot be named: "run/user/7" does not lead on to the system's socket, although
    // isOnlySocket is false for it.
    std::vector<std::string> expected;
  } kCases[] = {
      {"a runtime directory, then the system's",
       {.xdgRuntimeDir = "/run/user/7"},
       {"/run/user/7/pipewire-0", "/run/pipewire/pipewire-0"}},
      {"a named remote in both",
       {.remote = "pipewire-1", .xdgRuntimeDir = "/run/user/7"},
       {"/run/user/7/pipewire-1", "/run/pipewire/pipewire-1"}},
      {"an absolute remote alone", {.remote = "/srv/sock"}, {"/srv/sock"}},
      {"no runtime directory: the system's alone", {}, {"/run/pipewire/pipewire-0"}},
      {"the runtime directory is the system's",
       {.xdgRuntimeDir = "/run/pipewire"},
       {"/run/pipewire/pipewire-0"}},
      {"a first socket that cannot be named", {.xdgRuntimeDir = "run/user/7"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listSocketPaths(c.environment), c.expected);
  }
}

}  // namespace
}  // namespace aim::pipewire
