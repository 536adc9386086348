/*
 * Builds a unit as nested cgroup folders under a writable cgroup2 root and moves processes by
 * writing their pids to cgroup.procs files. The root comes from the mount table, and the unit's
 * constructor creates the folders below it, noting which ones it made. Wrapping and adopting then
 * both target the deepest folder's cgroup.procs, so they need a unit that was made. The destructor
 * empties that folder before removing any, since a cgroup holding processes can't be removed.
 */
#include "support/units.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace aim::testing {
namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // Buffered text may reach the kernel only here, so a refused write shows in good() only after
  // closing.
  file.close();
  return file.good();
}

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::string findWritableCgroupRoot(std::string& whyNot) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const std::size_t separator = line.find(" - cgroup2 ");
    if (separator == std::string::npos) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    // A mount showing just a subtree is passed over. In "30 23 0:26 / /sys/fs/cgroup rw - cgroup2
    // ...", the fourth field is the root and the fifth the mount point.
    if (root != "/") continue;
    if (access(mountPoint.c_str(), W_OK) != 0 ||
        access((mountPoint + "/cgroup.procs").c_str(), W_OK) != 0) {
      whyNot = "the cgroup2 hierarchy at " + mountPoint + " is not writable here";
      return {};
    }
    return mountPoint;
  }
  whyNot = "no cgroup2 hierarchy is mounted here";
  return {};
}

UserUnit::UserUnit(std::string cgroupRoot, const std::string& name, uid_t uid)
    : root(std::move(cgroupRoot)) {
  const std::string user = std::to_string(uid);
  const std::string parts[] = {"user.slice", "user-" + user + ".slice", "user@" + user + ".service",
                               "app.slice", name};
  // Test processes running at once share the folders above the unit: one may remove such a folder
  // (its last unit gone) between this one's steps, which then start again from the top.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts && !isReady; ++attempt) {
    unitPath = root;
    isReady = true;
    for (const std::string& part : parts) {
      unitPath += "/" + part;
      if (mkdir(unitPath.c_str(), 0755) == 0) {
        // Folders that already existed are not recorded, so the destructor leaves them alone.
        madeFolders.push_back(unitPath);
      } else if (errno != EEXIST) {
        isReady = false;
        // ENOENT means a parent vanished and is worth a retry; other errors end construction with
        // isReady false.
        if (errno != ENOENT) return;
        break;
      }
    }
  }
}

UserUnit::~UserUnit() {
  std::istringstream pids(readText(unitPath + "/cgroup.procs"));
  // The kernel takes one pid per write, so each gets its own open and close.
  for (std::string pid; std::getline(pids, pid);) writeText(root + "/cgroup.procs", pid);
  // Deepest first; a folder another unit still uses stays.
  for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder) {
    rmdir(folder->c_str());
  }
}

std::vector<std::string> UserUnit::wrap(const std::vector<std::string>& command) const {
  std::vector<std::string> wrapped = {
      "sh", "-c", "echo $$ > '" + unitPath + "/cgroup.procs' && exec \"$@\"", "sh"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

bool UserUnit::adopt(pid_t pid) const {
  return writeText(unitPath + "/cgroup.procs", std::to_string(pid));
}

std::string makeUnitInstance(int n) {
  // Pid 1234 with n 7 gives 1234007; the cast keeps large pids from overflowing int.
  return std::to_string(static_cast<long long>(getpid()) * 1000 + n);
}

bool installEntry(const std::string& dataFolder, const std::string& id,
                  const std::vector<std::string>& lines) {
  const std::string folder = dataFolder + "/applications";
  std::error_code error;
  // A failure here is not checked directly: the write below then fails and returns false.
  std::filesystem::create_directories(folder, error);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + id + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return writeText(folder + "/" + id + ".desktop", text);
}

}  // namespace aim::testing
