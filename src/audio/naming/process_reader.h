// Reads what the naming rule needs of processes from /proc and the cgroup file system: whether a
// pid still names the process a client connected from, what that process runs, its sandbox and
// its unit. Every read is bounded and never blocks; what cannot be read (a process that ended, one
// of another user, hidepid) is absent, and the caller falls back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/naming/process_facts.h"
#include "frame/work_queue.h"

namespace aim::naming {

// Where the reader looks: /proc, and the cgroup hierarchy systemd keeps its units in. Tests point
// them at folders of their own.
struct ProcessFiles {
  std::string proc = "/proc";
  // The mount point of the hierarchy that readUnitCgroupPath's paths start from (the unified one
  // where there is one); empty when unknown.
  std::string cgroupRoot;
  // The monitor's own user and mount namespaces, as their /proc links read ("user:[4026531837]"):
  // a process in others sees files through a view the monitor does not share. Empty when unknown:
  // then no process shares them.
  std::string userNamespace;
  std::string mountNamespace;
};

// Returns where this system keeps them: /proc, the cgroup hierarchy read from
// /proc/self/mountinfo, and the monitor's own namespaces.
ProcessFiles readSystemProcessFiles();

// One process as /proc shows it at one moment. Threading: a value.
struct ProcessStatus {
  pid_t pid = 0;
  uid_t uid = 0;  // effective
  // When it started, in nanoseconds of CLOCK_BOOTTIME (what /proc counts), to its clock tick.
  Nanoseconds startedAt = 0;
  // Its executable's path in its own view of the files, without a trailing " (deleted)"; empty
  // when unreadable.
  std::string executable;
  // It shares the monitor's user namespace: it cannot mount anything the monitor would not see.
  bool isSharingUserNamespace = false;
  // It shares the monitor's mount namespace and root: its paths name the files the monitor finds
  // at them.
  bool isSharingFileView = false;
  // Its pid in each pid namespace it lies in, the outermost first (NSpid).
  std::vector<pid_t> namespacePids;
};

// Returns the process's status; nothing when it does not exist or cannot be read.
std::optional<ProcessStatus> readProcessStatus(const ProcessFiles& files, pid_t pid);

// Returns the facts the naming rule takes of a process whose status was read.
ProcessFacts readProcessFacts(const ProcessFiles& files, const ProcessStatus& status);

// Returns the pid in a Flatpak instance's unit (app-flatpak-<ID>-<n>.scope) of the user uid whose
// pid inside its sandbox is sandboxPid and whose executable's base name is binary: a Flatpak
// application declares the pid of its own namespace.
std::optional<pid_t> findFlatpakInstance(const ProcessFiles& files, pid_t sandboxPid,
                                         std::string_view binary, uid_t uid);

// Returns whether the process is PipeWire's pulse server, which connects to PipeWire on behalf of
// its clients: it runs PipeWire's own program ("pipewire", which pipewire-pulse links to) with the
// pulse protocol's module loaded. A native client cannot make these true of itself without being
// that server.
bool isPipeWirePulseServer(const ProcessFiles& files, const ProcessStatus& status);

// Returns a path or executable name without the " (deleted)" that the kernel shows after a file
// that was replaced or removed (a program upgraded while it runs), which libpulse declares too.
std::string_view removeDeletedMark(std::string_view path);

// Returns the pid a client's property gives, when it is a plain positive decimal number.
std::optional<pid_t> readPid(std::string_view text);

// Returns CLOCK_BOOTTIME now, the clock process start times count on.
Nanoseconds readBoottimeNow();

}  // namespace aim::naming
