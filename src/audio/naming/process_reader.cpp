#include "audio/naming/process_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "audio/naming/bounded_file.h"
#include "audio/naming/checked_path.h"
#include "audio/naming/units.h"

namespace aim::naming {
namespace {

// Bounds of what is read of a process's own files. The kernel writes them; their sizes are
// bounded only by what the process chose (its command line) or by how many processes there are.
// What a larger file gives is chosen per file: one whose every field counts is refused, as a cut
// one could end inside a pid or a unit's name and read as another; one read for what comes first
// is cut.
// stat, status, cgroup: refused (a pid, an NSpid or a unit's name cut short names another).
constexpr std::size_t kMostStatBytes = 4096;
constexpr std::size_t kMostStatusBytes = 16 * 1024;
constexpr std::size_t kMostCgroupBytes = 4096;
// cmdline: cut. The process writes it itself, and only its first words are read: a cut one says
// nothing it could not say whole.
constexpr std::size_t kMostCommandLineBytes = 4096;
// cgroup.procs: refused (a cut list could end inside a pid, and the unit's first program be
// taken from another process).
constexpr std::size_t kMostProcsBytes = 64 * 1024;
constexpr std::size_t kMostMapsBytes = 16 * 1024 * 1024;
// A Flatpak's /.flatpak-info is a short key file it does not write itself; a larger one is no
// sandbox's: refused.
constexpr std::size_t kMostFlatpakInfoBytes = 64 * 1024;
// mountinfo: cut. It is read for the cgroup hierarchy, mounted as the system starts and so among
// its first lines; a cut last line lacks its " - TYPE" part and is skipped.
constexpr std::size_t kMostMountInfoBytes = 1024 * 1024;
// Words of a command line kept, and of those, how many are looked up as files: a script an
// interpreter runs comes among the first.
constexpr std::size_t kMostArguments = 32;
constexpr std::size_t kMostArgumentPaths = 8;
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kPipeWireProgram = "pipewire";
constexpr std::string_view kPulseModule = "libpipewire-module-protocol-pulse";
constexpr std::string_view kFlatpakUnitPrefix = "app-flatpak-";

std::string readLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t size = readlink(path.c_str(), target, sizeof target);
  if (size <= 0 || std::size_t(size) >= sizeof target) return {};
  return std::string(target, std::size_t(size));
}

std::string_view readBaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <typename Number>
std::optional<Number> readNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitWords(std::string_view text, char separator) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    const std::string_view word = text.substr(0, end);
    if (!word.empty()) words.push_back(word);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return words;
}

// Returns the value of a "Key:\tvalue" line of /proc/PID/status.
std::optional<std::string_view> findStatusLine(std::string_view status, std::string_view key) {
  for (const std::string_view line : splitWords(status, '\n')) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

Nanoseconds readNanosecondsPerTick() {
  static const Nanoseconds perTick = [] {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? 1'000'000'000 / ticks : 10'000'000;
  }();
  return perTick;
}

// Returns when the process started (CLOCK_BOOTTIME ns), from the 22nd field of its stat: the
// name before it, in parentheses, may hold anything, so fields are counted after the last ')'.
std::optional<Nanoseconds> readStartedAt(const std::string& processPath) {
  const std::optional<std::string> stat =
      openAndReadBoundedFile(processPath + "/stat", kMostStatBytes, WhenLarger::refuse);
  if (!stat.has_value()) return std::nullopt;
  const std::size_t nameEnd = stat->rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields =
      splitWords(std::string_view(*stat).substr(nameEnd + 1), ' ');
  // The first field after the name is the third (state); the start time is the 22nd.
  constexpr std::size_t kStartTimeField = 22 - 3;
  if (fields.size() <= kStartTimeField) return std::nullopt;
  const auto ticks = readNumber<std::uint64_t>(fields[kStartTimeField]);
  if (!ticks.has_value()) return std::nullopt;
  return Nanoseconds(*ticks) * readNanosecondsPerTick();
}

// Returns the "name" of "[Application]" in a Flatpak sandbox's /.flatpak-info, as Flatpak writes
// it; empty when the file is missing, no regular file, too large, where its server could make the
// monitor wait, or holds no such key.
std::string readFlatpakName(const MountTable& mounts, const std::string& processPath) {
  // The magic link leads to the sandbox's root without a lookup on its file system.
  const FileDescriptor root(open((processPath + "/root").c_str(), O_PATH | O_CLOEXEC));
  const std::optional<int> rootMount = root.isOpen() ? readMountId(root.get()) : std::nullopt;
  if (!rootMount.has_value() || !mounts.isLocal(*rootMount)) return {};
  const FileDescriptor found = openLocalAt(mounts, root.get(), ".flatpak-info");
  struct stat status {};
  if (!found.isOpen() || fstat(found.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      std::size_t(status.st_size) > kMostFlatpakInfoBytes) {
    return {};
  }
  const FileDescriptor file = reopenForReading(found.get());
  const std::optional<std::string> info =
      file.isOpen() ? readBoundedFile(file.get(), kMostFlatpakInfoBytes, WhenLarger::refuse,
                                      FileKind::regular)
                    : std::nullopt;
  if (!info.has_value()) return {};
  bool isInGroup = false;
  for (std::string_view line : splitWords(*info, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      isInGroup = line == "[Application]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!isInGroup || equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    while (key.ends_with(' ')) key.remove_suffix(1);
    if (key != "name") continue;
    std::string_view value = line.substr(equals + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

// Returns the command line's words after the program's own name.
std::vector<std::string> readArguments(const std::string& processPath) {
  const std::optional<std::string> text =
      openAndReadBoundedFile(processPath + "/cmdline", kMostCommandLineBytes, WhenLarger::cut);
  if (!text.has_value()) return {};
  std::vector<std::string_view> words = splitWords(*text, '\0');
  // A process that rewrote its command line into one string (browsers do) has it split at spaces.
  if (words.size() == 1 && words.front().find(' ') != std::string_view::npos) {
    words = splitWords(words.front(), ' ');
  }
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < words.size() && arguments.size() < kMostArguments; ++i) {
    arguments.emplace_back(words[i]);
  }
  return arguments;
}

// Returns the real paths of the first arguments that name files, relative ones from the
// process's working folder, each found by a checked walk.
std::vector<std::string> readArgumentPaths(const MountTable& mounts, const std::string& processPath,
                                           const std::vector<std::string>& arguments) {
  std::vector<std::string> paths;
  std::optional<std::string> workingFolder;
  for (std::size_t i = 0; i < arguments.size() && i < kMostArgumentPaths; ++i) {
    const std::string& argument = arguments[i];
    if (argument.starts_with('-')) continue;
    std::string path = argument;
    if (!argument.starts_with('/')) {
      // The link's text, not the folder: following it would look the folder up on its file system.
      if (!workingFolder.has_value()) workingFolder = readLink(processPath + "/cwd");
      if (!workingFolder->starts_with('/') || workingFolder->ends_with(kDeletedSuffix)) continue;
      path = *workingFolder + "/" + argument;
    }
    std::optional<CheckedFile> found = openCheckedPath(mounts, path);
    if (!found.has_value()) continue;
    if (std::find(paths.begin(), paths.end(), found->realPath) == paths.end()) {
      paths.push_back(std::move(found->realPath));
    }
  }
  return paths;
}

std::vector<pid_t> readPids(std::string_view text) {
  std::vector<pid_t> pids;
  for (const std::string_view word : splitWords(text, '\n')) {
    if (const auto pid = readPid(word)) pids.push_back(*pid);
  }
  return pids;
}

// Returns the executable of the oldest process in the cgroup (at the cgroup root's path): what
// the unit's launcher started there.
std::string readOriginExecutable(const ProcessFiles& files, std::string_view cgroupPath) {
  if (files.cgroupRoot.empty() || !cgroupPath.starts_with('/')) return {};
  const std::optional<std::string> procs =
      openAndReadBoundedFile(files.cgroupRoot + std::string(cgroupPath) + "/cgroup.procs",
                             kMostProcsBytes, WhenLarger::refuse);
  if (!procs.has_value()) return {};
  std::optional<pid_t> oldest;
  Nanoseconds oldestStart = 0;
  for (const pid_t pid : readPids(*procs)) {
    const auto started = readStartedAt(files.proc + "/" + std::to_string(pid));
    if (!started.has_value()) continue;
    if (!oldest.has_value() || *started < oldestStart) {
      oldest = pid;
      oldestStart = *started;
    }
  }
  if (!oldest.has_value()) return {};
  const std::optional<ProcessStatus> status = readProcessStatus(files, *oldest);
  return status.has_value() && status->isSharingUserNamespace && status->isSharingFileView
             ? status->executable
             : std::string();
}

// Returns whether the file holds the text, read in blocks that overlap by the text's size.
bool doesFileHold(const std::string& path, std::string_view wanted, std::size_t maxBytes) {
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.isOpen()) return false;
  std::string window;
  std::size_t total = 0;
  char buffer[16 * 1024];
  while (total < maxBytes) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    total += std::size_t(got);
    window.append(buffer, std::size_t(got));
    if (window.find(wanted) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), wanted.size()));
  }
  return false;
}

}  // namespace

std::string_view removeDeletedMark(std::string_view path) {
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  return path;
}

std::optional<pid_t> readPid(std::string_view text) {
  const auto pid = readNumber<pid_t>(text);
  if (!pid.has_value() || *pid <= 0) return std::nullopt;
  return pid;
}

Nanoseconds readBoottimeNow() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return Nanoseconds(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

ProcessFiles readSystemProcessFiles() {
  ProcessFiles files{.userNamespace = readLink("/proc/self/ns/user"),
                     .mountNamespace = readLink("/proc/self/ns/mnt")};
  const std::optional<std::string> mounts =
      openAndReadBoundedFile("/proc/self/mountinfo", kMostMountInfoBytes, WhenLarger::cut);
  if (!mounts.has_value()) return files;
  std::string systemdHierarchy;
  for (const std::string_view line : splitWords(*mounts, '\n')) {
    // ID parent major:minor root mount-point options... - type source super-options
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = splitWords(line.substr(0, separator), ' ');
    const std::vector<std::string_view> tail = splitWords(line.substr(separator + 3), ' ');
    // Only a hierarchy mounted at its root maps a process's cgroup path to a folder.
    if (fields.size() < 5 || tail.empty() || fields[3] != "/") continue;
    if (tail[0] == "cgroup2") {
      files.cgroupRoot = std::string(fields[4]);
      return files;
    }
    if (tail[0] == "cgroup" && tail.size() >= 3 &&
        tail[2].find("name=systemd") != std::string_view::npos) {
      systemdHierarchy = std::string(fields[4]);
    }
  }
  files.cgroupRoot = systemdHierarchy;
  return files;
}

std::optional<ProcessStatus> readProcessStatus(const ProcessFiles& files, pid_t pid) {
  const std::string path = files.proc + "/" + std::to_string(pid);
  const std::optional<Nanoseconds> startedAt = readStartedAt(path);
  const std::optional<std::string> status =
      openAndReadBoundedFile(path + "/status", kMostStatusBytes, WhenLarger::refuse);
  if (!startedAt.has_value() || !status.has_value()) return std::nullopt;
  ProcessStatus process{.pid = pid, .startedAt = *startedAt};
  // Uid: real, effective, saved, file system.
  const std::vector<std::string_view> uidWords =
      splitWords(findStatusLine(*status, "Uid").value_or(""), '\t');
  const std::optional<uid_t> uid =
      uidWords.size() >= 2 ? readNumber<uid_t>(uidWords[1]) : std::nullopt;
  if (!uid.has_value()) return std::nullopt;
  process.uid = *uid;
  if (const auto namespaces = findStatusLine(*status, "NSpid")) {
    for (const std::string_view word : splitWords(*namespaces, '\t')) {
      if (const auto inner = readPid(word)) process.namespacePids.push_back(*inner);
    }
  }
  process.executable = removeDeletedMark(readLink(path + "/exe"));
  // Links read, not followed: a namespace or root that cannot be read is not the monitor's.
  process.isSharingUserNamespace =
      !files.userNamespace.empty() && readLink(path + "/ns/user") == files.userNamespace;
  process.isSharingFileView = !files.mountNamespace.empty() &&
                              readLink(path + "/ns/mnt") == files.mountNamespace &&
                              readLink(path + "/root") == "/";
  return process;
}

ProcessFacts readProcessFacts(const ProcessFiles& files, const ProcessStatus& status) {
  const std::string path = files.proc + "/" + std::to_string(status.pid);
  // The mounts of the process's own namespace: a sandbox's root is mounted in its namespace alone.
  const MountTable mounts = MountTable::read(path + "/mountinfo");
  ProcessFacts facts;
  if (status.isSharingUserNamespace && status.isSharingFileView) {
    facts.executable = status.executable;
    facts.isSystemExecutable = isRootOnlyWritable(mounts, facts.executable);
    facts.arguments = readArguments(path);
    facts.argumentPaths = readArgumentPaths(mounts, path, facts.arguments);
  } else {
    // Only a view of its own holds a /.flatpak-info the process may have: the monitor's own root
    // has none (it uses no pid inside a sandbox).
    facts.flatpakId = readFlatpakName(mounts, path);
    if (status.isSharingUserNamespace) facts.sandboxExecutable = status.executable;
  }
  const std::string cgroup =
      openAndReadBoundedFile(path + "/cgroup", kMostCgroupBytes, WhenLarger::refuse).value_or("");
  facts.unit = readUserUnit(cgroup, status.uid);
  if (readLauncherUnitId(facts.unit).has_value()) {
    facts.unitOriginExecutable =
        readOriginExecutable(files, readUnitCgroupPath(cgroup, status.uid));
  }
  return facts;
}

std::optional<pid_t> findFlatpakInstance(const ProcessFiles& files, pid_t sandboxPid,
                                         std::string_view binary, uid_t uid) {
  DIR* folder = opendir(files.proc.c_str());
  if (folder == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* entry = readdir(folder)) {
    const std::optional<pid_t> pid = readPid(entry->d_name);
    if (!pid.has_value()) continue;
    // The cheapest test first: the unit, then what the process is.
    const std::string path = files.proc + "/" + entry->d_name;
    const std::string cgroup =
        openAndReadBoundedFile(path + "/cgroup", kMostCgroupBytes, WhenLarger::refuse).value_or("");
    const std::string unit = readUserUnit(cgroup, uid);
    if (!unit.starts_with(kFlatpakUnitPrefix) || !readLauncherUnitId(unit).has_value()) continue;
    const std::optional<ProcessStatus> status = readProcessStatus(files, *pid);
    if (status.has_value() && status->uid == uid && status->namespacePids.size() > 1 &&
        status->namespacePids.back() == sandboxPid && readBaseName(status->executable) == binary) {
      found = pid;
      break;
    }
  }
  closedir(folder);
  return found;
}

bool isPipeWirePulseServer(const ProcessFiles& files, const ProcessStatus& status) {
  return readBaseName(status.executable) == kPipeWireProgram &&
         doesFileHold(files.proc + "/" + std::to_string(status.pid) + "/maps", kPulseModule,
                      kMostMapsBytes);
}

}  // namespace aim::naming
