// What the monitor knows of a recording process, as the naming rule takes it: plain values read
// from /proc and the cgroup file system, free of any file access themselves.
#pragma once

#include <string>
#include <vector>

namespace aim::naming {

// Threading: a value; copy it freely.
struct ProcessFacts {
  // The executable's real path (its /proc/PID/exe link, without a trailing " (deleted)"), when the
  // process shares the monitor's user and mount namespaces and its root: only there does the link
  // name the file that the monitor finds at that path. Empty otherwise, or when it cannot be read.
  std::string executable;
  // Only root may change the executable: it and every folder up to "/" are root's, and no group
  // or other may write them. A user cannot put a program there.
  bool isSystemExecutable = false;
  // The executable's path as the process's own mount namespace shows it, when the process shares
  // the monitor's user namespace but not its mount namespace or root (a strict snap's, which
  // snap-confine gives a mount namespace of its own and never a user namespace, where it could
  // mount anything anywhere). Empty otherwise.
  std::string sandboxExecutable;
  // The command line's words after the program's own name, when the executable is known. A
  // process that rewrote its command line into one string (browsers do) has it split at spaces.
  std::vector<std::string> arguments;
  // The real paths of those words that name files (relative ones from the process's working
  // folder), in the same order, each once; a word whose file lies where a process or the network
  // serves the lookup (FUSE, NFS, ...) names none.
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
