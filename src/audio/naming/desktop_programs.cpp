#include "audio/naming/desktop_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "audio/naming/desktop_entry.h"
#include "frame/paths.h"

namespace aim::naming {
namespace {

// What the kernel reads of a program file to find its "#!" line (BINPRM_BUF_SIZE).
constexpr std::size_t kScriptHeadBytes = 256;
// Where a bare program is looked for when PATH names no folder, as execvp does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
// A program file is opened so that nothing can block, no terminal becomes the controlling one,
// and no descriptor leaks into a child.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::vector<std::string> findSearchFolders(std::string_view searchPath) {
  std::vector<std::string_view> folders = splitAbsolutePaths(searchPath);
  if (folders.empty()) folders = splitAbsolutePaths(kDefaultSearchPath);
  return {folders.begin(), folders.end()};
}

bool isExecutableFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string findRealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : std::string();
}

// Notes a call that failed for want of memory or descriptors.
void noteFailure(ProgramSearch& search) {
  if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
    search.hasFailed = true;
  }
}

// Returns the real path of a folder, found from its parent's: each folder on the way is looked
// at once per reading (realpath() reads every step of every path anew, and most steps are no
// symlinks). Empty when it is no folder.
const std::string& findRealFolder(ProgramSearch& search, std::string_view folder) {
  const auto [found, isNew] = search.realFolders.try_emplace(std::string(folder));
  // A reference stays valid as the table grows; an iterator would not.
  std::string& real = found->second;
  if (!isNew) return real;
  const std::size_t slash = folder.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? "" : folder.substr(slash + 1);
  if (folder == "/") {
    real = "/";
  } else if (name.empty() || name == "." || name == "..") {
    real = findRealPath(std::string(folder));
  } else {
    const std::string parent = findRealFolder(search, slash == 0 ? "/" : folder.substr(0, slash));
    struct stat status {};
    if (parent.empty() || lstat(std::string(folder).c_str(), &status) != 0) {
      noteFailure(search);
    } else if (S_ISLNK(status.st_mode)) {
      real = findRealPath(std::string(folder));
    } else if (S_ISDIR(status.st_mode)) {
      real = parent == "/" ? "/" : parent + '/';
      real += name;
    }
  }
  return real;
}

// Returns the real path of the file name in folder: its folder's real path (found once per
// folder) and its name, unless it is a symlink, whose target is found. Empty when it does not
// exist, or fits not (a file someone may execute, when isProgram).
std::string findRealFile(ProgramSearch& search, std::string_view folder, std::string_view name,
                         bool isProgram) {
  std::string path(folder);
  if (path != "/") path += '/';
  path += name;
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    noteFailure(search);
    return {};
  }
  if (S_ISLNK(status.st_mode)) {
    if (stat(path.c_str(), &status) != 0 || (isProgram && !isExecutableFile(status))) return {};
    return findRealPath(path);
  }
  if (isProgram && !isExecutableFile(status)) return {};
  const std::string& realFolder = findRealFolder(search, folder);
  if (realFolder.empty()) return {};
  std::string real = realFolder == "/" ? "/" : realFolder + '/';
  real += name;
  return real;
}

// Returns whether a folder of the search path holds a file of that name (or may: a folder that
// cannot be listed is tried name by name). Most programs that entries name are not in most
// folders of the path: a listing costs a few calls where trying each name costs one call each.
bool hasName(ProgramSearch& search, const std::string& folder, const std::string& name) {
  if (!search.listsFolders) return true;
  const auto [found, isNew] = search.folderNames.try_emplace(folder);
  std::optional<FolderNames>& listing = found->second;
  if (isNew) {
    const int fd = open(folder.c_str(), kOpenFlags | O_DIRECTORY);
    if (fd < 0) return true;
    listing.emplace();
    if (!listFolderNames(fd, *listing, false)) listing.reset();
    close(fd);
  }
  return !listing.has_value() || hasFolderName(*listing, name);
}

// Returns the interpreter that the "#!" line of an open program file names, as written.
std::optional<std::string> readScriptInterpreter(int programFd) {
  char head[kScriptHeadBytes];
  ssize_t length;
  do {
    length = ::read(programFd, head, sizeof head);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  return findScriptInterpreter({head, std::size_t(length)});
}

// Splits an absolute path into its folder and its name.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return {path.substr(0, std::max<std::size_t>(slash, 1)), path.substr(slash + 1)};
}

}  // namespace

ProgramSearch::ProgramSearch(std::string_view searchPath, bool listsFolders)
    : folders(findSearchFolders(searchPath)), listsFolders(listsFolders) {}

const std::string& findProgram(ProgramSearch& search, const std::string& program) {
  const auto [found, isNew] = search.programs.try_emplace(program);
  if (!isNew) return found->second;
  if (program.find('/') == std::string::npos) {
    // A bare name is looked for in each folder of the search path, as execvp does.
    for (const std::string& folder : search.folders) {
      if (!hasName(search, folder, program)) continue;
      found->second = findRealFile(search, folder, program, true);
      if (!found->second.empty()) break;
    }
  } else if (isAbsolute(program)) {
    const auto [folder, name] = splitPath(program);
    if (!name.empty()) found->second = findRealFile(search, folder, name, true);
  }
  return found->second;
}

std::string findScriptPath(ProgramSearch& search, const std::string& script,
                           std::string_view workingFolder) {
  std::string candidate;
  if (isAbsolute(script)) {
    candidate = script;
  } else if (!script.empty() && isAbsolute(workingFolder)) {
    candidate = std::string(workingFolder) + '/' + script;
  } else {
    return {};
  }
  // The usual script is a plain name in a folder: its folder's real path, found once, and its
  // name. Any other (".." at its end, a trailing slash) takes the long way.
  const auto [folder, name] = splitPath(candidate);
  if (name.empty() || name == "." || name == "..") return findRealPath(candidate);
  return findRealFile(search, folder, name, false);
}

std::string readProgramInterpreter(const std::string& program, std::string_view searchPath) {
  const int fd = open(program.c_str(), kOpenFlags);
  if (fd < 0) return {};
  struct stat status {};
  std::optional<std::string> interpreter;
  if (fstat(fd, &status) == 0 && isExecutableFile(status)) interpreter = readScriptInterpreter(fd);
  close(fd);
  if (!interpreter.has_value()) return {};
  const auto findIfExecutable = [](const std::string& path) {
    struct stat target {};
    return stat(path.c_str(), &target) == 0 && isExecutableFile(target) ? findRealPath(path)
                                                                        : std::string();
  };
  if (isAbsolute(*interpreter)) return findIfExecutable(*interpreter);
  for (const std::string& folder : findSearchFolders(searchPath)) {
    std::string found = findIfExecutable(folder + '/' + *interpreter);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace aim::naming
