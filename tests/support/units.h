// Hand-made systemd user units and installed applications for tests: real processes placed in
// cgroup folders named as launchers name their units (no systemd needed, as root), and desktop
// entries written where a test's private HOME keeps them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace aim::testing {

// Returns the folder of a unified (cgroup2) hierarchy this process may make folders in and move
// processes into; empty when there is none, with whyNot saying why (a test then skips).
std::string findWritableCgroupRoot(std::string& whyNot);

// A user unit of uid's service manager (by default this process's user), made as a cgroup folder
// (user.slice/user-UID.slice/user@UID.service/app.slice/NAME) in a writable unified hierarchy.
// Dropped, it moves every process still in it back to the hierarchy's root and removes the
// folders it made, deepest first. Threading: one thread.
class UserUnit {
 public:
  UserUnit(std::string cgroupRoot, const std::string& name, uid_t uid = geteuid());
  ~UserUnit();
  UserUnit(const UserUnit&) = delete;
  UserUnit& operator=(const UserUnit&) = delete;

  bool isMade() const { return isReady; }
  const std::string& path() const { return unitPath; }
  // Returns the command that runs command inside the unit: a shell that moves itself in, then
  // execs it (so the program keeps the shell's pid).
  std::vector<std::string> wrap(const std::vector<std::string>& command) const;
  // Moves a running process into the unit.
  bool adopt(pid_t pid) const;

 private:
  std::string root;
  std::string unitPath;
  std::vector<std::string> madeFolders;
  bool isReady = false;
};

// Returns the instance part of a unit's name (as in app-ID-INSTANCE.scope) for n below 1000, one
// that no other test process running at once makes: units live in the machine's one hierarchy.
std::string makeUnitInstance(int n);

// Writes a desktop entry for an application ID into the applications folder under dataFolder
// (dataFolder/applications/ID.desktop), with these lines after its group header and Type.
bool installEntry(const std::string& dataFolder, const std::string& id,
                  const std::vector<std::string>& lines);

}  // namespace aim::testing
