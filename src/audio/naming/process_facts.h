// What the monitor knows of a recording process, as the naming rule takes it: plain values read
// from /proc and the cgroup file system, free of any file access themselves.
#pragma once

#include <string>
#include <vector>

namespace aim::naming {

// Threading: a value; copy it freely.
struct ProcessFacts {
  // The executable's real path (its /proc/PID/exe link, without a trailing " (deleted)"); empty
  // when it cannot be read, or when the process has a root of its own (a Flatpak sandbox, a
  // container), where the path names another file system's file.
  std::string executable;
  // The command line's words after the program's own name. A process that rewrote its command line
  // into one string (browsers do) has it split at spaces.
  std::vector<std::string> arguments;
  // The real paths of those words that name files (relative ones from the process's working
  // folder), in the same order, each once.
  std::vector<std::string> argumentPaths;
  // The application name of its Flatpak sandbox ("name" of "[Application]" in its
  // /.flatpak-info); empty outside one.
  std::string flatpakId;
  // Its systemd user unit (app-gnome-org.example.App-1234.scope, snap.app.app-UUID.scope, ...),
  // when it lies under its own user's service manager; empty otherwise.
  std::string unit;
  // The executable (as above) of the unit's oldest process: what a launcher started there.
  std::string unitOriginExecutable;
};

}  // namespace aim::naming
