// Names the clients that the live backends' mirrors see recording: what a mirror knows of a
// client, and the namer that turns it into the application's name, on this system from the
// client's process and the installed desktop entries. Each mirror asks once per client (again
// only when what the client declares changes), on its connection's thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "audio/naming/application_name.h"
#include "audio/naming/desktop_index.h"
#include "audio/naming/process_reader.h"
#include "frame/work_queue.h"

namespace aim::naming {

// What a mirror knows of a client, for naming it. Threading: a value.
struct ClientFacts {
  DeclaredIdentity declared;
  // The pid it declares (application.process.id): on the pulse paths, the only one there is.
  std::string declaredProcessId;
  // The client came through PipeWire's own protocol; then connectedProcessId is the pid the server
  // took from its socket (pipewire.sec.pid), when the monitor shares the server's pid namespace,
  // and empty when it does not (no pid then names its process).
  bool isNative = false;
  std::string connectedProcessId;
  // When the mirror first saw the client, on CLOCK_BOOTTIME: its process started before.
  Nanoseconds appearedAt = 0;
  friend bool operator==(const ClientFacts&, const ClientFacts&) = default;
};

// Threading: as each implementation says.
class ApplicationNamer {
 public:
  virtual ~ApplicationNamer() = default;
  // Returns the client's application name; empty when nothing may name it (it is left out).
  virtual std::string nameApplication(const ClientFacts& facts) = 0;
};

// Names clients by their processes on this system and the installed desktop entries.
// Threading: any thread; calls are serialised.
class SystemNamer final : public ApplicationNamer {
 public:
  // readInstalled gives the installed entries, built (or built again) as it is called; user is the
  // monitor's effective user; without mayUsePids (the monitor runs in a sandbox of its own, whose
  // pids are not the server's), no pid names a process.
  SystemNamer(ProcessFiles files, std::function<const DesktopIndex&()> readInstalled, uid_t user,
              bool mayUsePids);
  std::string nameApplication(const ClientFacts& facts) override;

 private:
  // Returns the process that a client connected from: natively the pid the server took, unless
  // it is PipeWire's pulse server relaying for a client of its own; on the pulse paths the
  // declared pid when that process checks out, or the Flatpak instance that holds it.
  std::optional<ProcessStatus> findProcess(const ClientFacts& facts);
  std::optional<ProcessStatus> findDeclaredProcess(const ClientFacts& facts);
  bool isPulseServer(const ProcessStatus& status);

  const ProcessFiles files;
  const std::function<const DesktopIndex&()> readInstalled;
  const uid_t user;
  const bool mayUsePids;
  std::mutex mutex;
  // Whether each process (pid and start) is PipeWire's pulse server: read once, not per client.
  std::map<pid_t, std::pair<Nanoseconds, bool>> pulseServers;
};

// Returns the namer the live backends share, made at the first call; it reads nothing until it
// first names a client.
ApplicationNamer& readSystemNamer();

}  // namespace aim::naming
