#include "audio/naming/desktop_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "audio/naming/desktop_entry.h"

namespace aim::naming {
namespace {

// What the kernel reads of a program file to find its "#!" line (BINPRM_BUF_SIZE).
constexpr std::size_t kScriptHeadBytes = 256;
// How deep subfolders are read. Real trees go two or three deep (wine/Programs/Vendor/); each
// level holds a descriptor open while the deeper ones are read.
constexpr int kMostFolderDepth = 8;
// Where a bare program is looked for when PATH is empty, as execvp does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// Every file a user controls is opened so that nothing can block: a FIFO opens at once, a
// terminal does not become the controlling one, and no descriptor leaks into a child.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool isOpen() const { return fd >= 0; }
  int get() const { return fd; }
  void reset(int newFd) {
    if (fd >= 0) close(fd);
    fd = newFd;
  }

 private:
  int fd;
};

// Memory for one folder listing or one entry's text at a time, mapped apart from the heap: its
// pages go back to the system when the reading ends, and malloc's thresholds are left alone
// (freeing a block this large would raise the size that malloc maps apart for good).
class TextBuffer {
 public:
  static constexpr std::size_t kSize = kMostEntryBytes + 4096;

  TextBuffer() {
    void* mapped = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) bytes = static_cast<char*>(mapped);
  }
  ~TextBuffer() {
    if (bytes != nullptr) munmap(bytes, kSize);
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Null when no memory could be mapped: then nothing is read.
  char* data() const { return bytes; }

 private:
  char* bytes = nullptr;
};

bool isAbsolute(std::string_view path) { return path.starts_with('/'); }

std::vector<std::string_view> splitAbsolutePaths(std::string_view list) {
  std::vector<std::string_view> paths;
  while (!list.empty()) {
    const std::size_t end = list.find(':');
    const std::string_view path = list.substr(0, end);
    if (isAbsolute(path)) paths.push_back(path);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return paths;
}

// Returns the path with "." and ".." steps, repeated and trailing slashes taken out.
std::string normalizePath(std::string_view path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isExecutableFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string findRealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : std::string();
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

// Returns the real path of the interpreter that a program's "#!" line names, found on the search
// path when bare; empty when the program is no script, or its interpreter is not found. A program
// is opened only when it is a regular file that someone may execute: opening some devices does
// something.
std::string readProgramInterpreter(const std::string& program,
                                   const std::vector<std::string_view>& searchFolders) {
  const FileDescriptor file(open(program.c_str(), kOpenFlags));
  struct stat status {};
  if (!file.isOpen() || fstat(file.get(), &status) != 0 || !isExecutableFile(status)) return {};
  const std::optional<std::string> interpreter = readScriptInterpreter(file.get());
  if (!interpreter.has_value()) return {};
  const auto findIfExecutable = [](const std::string& path) {
    struct stat target {};
    return stat(path.c_str(), &target) == 0 && isExecutableFile(target) ? findRealPath(path)
                                                                        : std::string();
  };
  if (isAbsolute(*interpreter)) return findIfExecutable(*interpreter);
  for (const std::string_view folder : searchFolders) {
    std::string found = findIfExecutable(std::string(folder) + '/' + *interpreter);
    if (!found.empty()) return found;
  }
  return {};
}

// A name in a folder listing.
struct ListedName {
  std::string name;
  unsigned char type;
};

// Returns the folders where a bare program is found: those of the search path, or execvp's.
std::vector<std::string_view> findSearchFolders(std::string_view searchPath) {
  std::vector<std::string_view> folders = splitAbsolutePaths(searchPath);
  return folders.empty() ? splitAbsolutePaths(kDefaultSearchPath) : folders;
}

// Returns the reader of programs' interpreters that an index keeps, with its own search path.
InterpreterReader makeInterpreterReader(std::string_view searchPath) {
  return [searchPath = std::string(searchPath)](const std::string& program) {
    return readProgramInterpreter(program, findSearchFolders(searchPath));
  };
}

// Reads the entries of a list of folders into an index, once.
class EntryReader {
 public:
  EntryReader(std::string_view searchPath, std::function<void(const std::string&)> onSubfolder)
      : searchFolders(findSearchFolders(searchPath)),
        onSubfolder(std::move(onSubfolder)),
        index(makeInterpreterReader(searchPath)) {}

  DesktopIndex read(std::span<const std::string> folders) {
    isComplete = text.data() != nullptr;
    if (isComplete) {
      for (const std::string& folder : folders) {
        const FileDescriptor fd(open(folder.c_str(), kOpenFlags | O_DIRECTORY));
        if (!fd.isOpen()) noteFailure();
        visited.clear();
        std::string path = folder;
        if (fd.isOpen()) readFolder(fd.get(), path, "", 0);
      }
    }
    index.seal();
    return std::move(index);
  }

  // Returns whether the last reading left out nothing for want of memory or descriptors, which
  // may be had at another time.
  bool hasReadAll() const { return isComplete; }

 private:
  // Reads the entries of an open folder and of its subfolders; path is its path, which
  // subfolders extend for the time they are read, and idPrefix what their IDs start with.
  void readFolder(int folderFd, std::string& path, const std::string& idPrefix, int depth) {
    struct stat status {};
    if (fstat(folderFd, &status) != 0) return;
    // A symlink among the folders may lead back up: each folder is read once.
    const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
    if (std::find(visited.begin(), visited.end(), identity) != visited.end()) return;
    visited.push_back(identity);

    // In name order, so that of two files with one ID in a folder ("a-b.desktop" and
    // "a/b.desktop"), where the standard leaves the choice open, the same one wins each time.
    std::vector<ListedName> names = listFolder(folderFd);
    std::sort(names.begin(), names.end(),
              [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
    for (const ListedName& listed : names) {
      unsigned char type = listed.type;
      int followFlag = O_NOFOLLOW;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        // Only what the name leads to is opened, and only when it is a regular file or a folder:
        // opening some devices does something.
        struct stat target {};
        if (fstatat(folderFd, listed.name.c_str(), &target, 0) != 0) continue;
        type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
        followFlag = 0;
      }
      if (type == DT_DIR && depth < kMostFolderDepth) {
        const std::size_t pathSize = path.size();
        path += '/';
        path += listed.name;
        if (onSubfolder) onSubfolder(path);
        const FileDescriptor subfolder(
            openat(folderFd, listed.name.c_str(), kOpenFlags | O_DIRECTORY | followFlag));
        if (subfolder.isOpen()) {
          readFolder(subfolder.get(), path, idPrefix + listed.name + '-', depth + 1);
        } else {
          noteFailure();
        }
        path.resize(pathSize);
      } else if (type == DT_REG && isEntryName(listed.name)) {
        readEntry(folderFd, listed.name, followFlag,
                  idPrefix + listed.name.substr(0, listed.name.size() - kSuffix.size()));
      }
    }
  }

  static constexpr std::string_view kSuffix = ".desktop";
  static bool isEntryName(std::string_view name) {
    return name.size() > kSuffix.size() && name.ends_with(kSuffix);
  }

  // Returns the names that may be entries or folders.
  std::vector<ListedName> listFolder(int folderFd) {
    std::vector<ListedName> names;
    for (;;) {
      const ssize_t length = getdents64(folderFd, text.data(), TextBuffer::kSize);
      if (length < 0) noteFailure();
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* listed = reinterpret_cast<const dirent64*>(text.data() + offset);
        offset += listed->d_reclen;
        const std::string_view name = listed->d_name;
        if (name == "." || name == "..") continue;
        if (isEntryName(name) || listed->d_type == DT_DIR || listed->d_type == DT_LNK ||
            listed->d_type == DT_UNKNOWN) {
          names.push_back({std::string(name), listed->d_type});
        }
      }
    }
    return names;
  }

  // Returns the text of an entry file, in the text buffer; nothing when it is no regular file
  // within the bound or cannot be read.
  std::optional<std::string_view> readText(int folderFd, const std::string& name, int followFlag) {
    const FileDescriptor file(openat(folderFd, name.c_str(), kOpenFlags | followFlag));
    if (!file.isOpen()) {
      noteFailure();
      return std::nullopt;
    }
    // A name the listing gave as a regular file, opened without following a symlink, is one:
    // only a privileged user could make a device in its place since, and anything else (a FIFO)
    // reads as nothing, without blocking. What a symlink leads to is checked.
    struct stat status {};
    if (followFlag != O_NOFOLLOW && (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
                                     std::size_t(status.st_size) > kMostEntryBytes)) {
      return std::nullopt;
    }
    // The size is checked again as the file is read: it may grow meanwhile. A read that returns
    // less than it asked for has reached the end of a regular file: no further call to see it.
    std::size_t size = 0;
    for (;;) {
      const std::size_t wanted = kMostEntryBytes + 1 - size;
      const ssize_t length = ::read(file.get(), text.data() + size, wanted);
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) {
        noteFailure();
        return std::nullopt;
      }
      size += std::size_t(length);
      if (size > kMostEntryBytes) return std::nullopt;
      if (std::size_t(length) < wanted) break;
    }
    return std::string_view(text.data(), size);
  }

  void readEntry(int folderFd, const std::string& name, int followFlag, std::string id) {
    index.addEntryFile(id);
    if (claimedIds.contains(id)) return;
    const std::optional<std::string_view> fileText = readText(folderFd, name, followFlag);
    if (!fileText.has_value()) return;
    const std::optional<DesktopEntry> entry = parseDesktopEntry(*fileText);
    if (!entry.has_value()) return;
    claimedIds.insert(id);
    if (entry->isHidden || entry->type != "Application") return;

    InstalledEntry installed{.id = std::move(id), .isShown = !entry->isNoDisplay};
    if (const auto words = splitExec(entry->exec)) {
      if (const auto target = findLaunchTarget(*words)) {
        installed.exec = findProgram(target->program);
        installed.script = target->script;
        installed.scriptPath = findScriptPath(target->script, entry->path);
      }
    }
    if (!entry->tryExec.empty()) installed.tryExec = findProgram(entry->tryExec);
    index.add(installed);
  }

  // Returns the real path of a program as found on this system, each program looked for once
  // per reading; empty when it is not found.
  const std::string& findProgram(const std::string& program) {
    const auto [found, isNew] = programs.try_emplace(program);
    if (!isNew) return found->second;
    // A bare name is looked for in each folder of the search path, as execvp does. A relative
    // path with a slash depends on the launcher's working folder, unknown here: it is not found.
    if (program.find('/') == std::string::npos) {
      for (const std::string_view folder : searchFolders) {
        if (!hasName(folder, program)) continue;
        found->second = findExecutable(folder, program);
        if (!found->second.empty()) break;
      }
    } else if (isAbsolute(program)) {
      const std::size_t slash = program.rfind('/');
      found->second =
          findExecutable(std::string_view(program).substr(0, std::max<std::size_t>(slash, 1)),
                         std::string_view(program).substr(slash + 1));
    }
    return found->second;
  }

  // Returns the real path of the file name in folder when it is one that someone may execute;
  // empty otherwise. Whether it is a script is read only when a lookup needs it.
  std::string findExecutable(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path != "/") path += '/';
    path += name;
    // The usual case in one call: a file (no symlink) that may be executed. Its real path is
    // then its folder's, found once per folder, and its name.
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      noteFailure();
      return {};
    }
    if (S_ISLNK(status.st_mode)) {
      if (stat(path.c_str(), &status) != 0 || !isExecutableFile(status)) return {};
      return findRealPath(path);
    }
    if (!isExecutableFile(status)) return {};
    const std::string& realFolder = findRealFolder(folder);
    if (realFolder.empty()) return {};
    std::string real = realFolder == "/" ? "/" : realFolder + '/';
    real += name;
    return real;
  }

  // Returns whether a folder of the search path holds a file of that name (or may: a folder
  // that cannot be listed is tried name by name). Each folder is listed once per reading: most
  // programs that entries name are not in most folders of the path, and a listing costs a few
  // calls where trying each name in each folder costs one call each.
  bool hasName(std::string_view folder, const std::string& name) {
    const auto [found, isNew] = searchFolderNames.try_emplace(std::string(folder));
    if (isNew) {
      const FileDescriptor fd(open(found->first.c_str(), kOpenFlags | O_DIRECTORY));
      if (!fd.isOpen()) return true;
      found->second.emplace();
      for (;;) {
        const ssize_t length = getdents64(fd.get(), text.data(), TextBuffer::kSize);
        if (length <= 0) {
          if (length < 0) found->second.reset();
          break;
        }
        for (ssize_t offset = 0; offset < length;) {
          const auto* listed = reinterpret_cast<const dirent64*>(text.data() + offset);
          offset += listed->d_reclen;
          found->second->emplace(listed->d_name);
        }
      }
    }
    return !found->second.has_value() || found->second->contains(name);
  }

  const std::string& findRealFolder(std::string_view folder) {
    const auto [found, isNew] = realFolders.try_emplace(std::string(folder));
    if (isNew) found->second = findRealPath(found->first);
    return found->second;
  }

  // Returns the real path of the file a script names: absolute, or relative to the entry's
  // working folder when it has an absolute one. Empty when it names no file.
  static std::string findScriptPath(const std::string& script, std::string_view workingFolder) {
    if (script.empty()) return {};
    std::string candidate;
    if (isAbsolute(script)) {
      candidate = script;
    } else if (isAbsolute(workingFolder)) {
      candidate = std::string(workingFolder) + '/' + script;
    } else {
      return {};
    }
    return findRealPath(candidate);
  }

  // Notes a call that failed for want of memory or descriptors.
  void noteFailure() {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
      isComplete = false;
    }
  }

  std::vector<std::string_view> searchFolders;
  std::function<void(const std::string&)> onSubfolder;
  TextBuffer text;
  // The folders read under the current applications folder.
  std::vector<std::pair<dev_t, ino_t>> visited;
  // The IDs whose first entry was read: later files of the same ID are not.
  std::unordered_set<std::string> claimedIds;
  std::unordered_map<std::string, std::string> programs;
  std::unordered_map<std::string, std::string> realFolders;
  // The names in each folder of the search path; none for a folder that could not be listed.
  std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> searchFolderNames;
  DesktopIndex index;
  bool isComplete = true;
};

// What concerns entries in an applications folder or its subfolders: an entry or a subfolder
// made, removed, renamed, written or given another mode; the folder itself going.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR | IN_MASK_ADD;
// What concerns a missing or unreadable folder in its nearest ancestor: the next folder on the
// way made, renamed into place or given another mode; the ancestor itself going.
constexpr std::uint32_t kAncestorEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// Returns whether a watch failed because of the folder (it is missing, no folder, or unreadable)
// rather than because inotify ran out of watches or memory.
bool isFolderMissing(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
         error == ENAMETOOLONG;
}

}  // namespace

DesktopVariables readDesktopVariables() {
  return {.dataHome = readVariable("XDG_DATA_HOME"),
          .dataDirs = readVariable("XDG_DATA_DIRS"),
          .home = readVariable("HOME"),
          .path = readVariable("PATH")};
}

std::vector<std::string> findApplicationFolders(const DesktopVariables& variables) {
  std::vector<std::string> folders;
  const auto add = [&](std::string_view dataFolder) {
    std::string folder = normalizePath(dataFolder);
    if (folder != "/") folder += '/';
    folder += "applications";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  };
  if (isAbsolute(variables.dataHome)) {
    add(variables.dataHome);
  } else if (isAbsolute(variables.home)) {
    add(normalizePath(variables.home) + "/.local/share");
  }
  std::vector<std::string_view> dataDirs = splitAbsolutePaths(variables.dataDirs);
  if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
  for (const std::string_view dataDir : dataDirs) add(dataDir);
  return folders;
}

DesktopIndex readDesktopIndex(std::span<const std::string> folders, std::string_view searchPath) {
  return EntryReader(searchPath, nullptr).read(folders);
}

InstalledApplications::InstalledApplications(std::vector<std::string> folders,
                                             std::string searchPath)
    : folders(std::move(folders)), searchPath(std::move(searchPath)) {}

InstalledApplications::InstalledApplications(const DesktopVariables& variables)
    : InstalledApplications(findApplicationFolders(variables), variables.path) {}

InstalledApplications::~InstalledApplications() {
  if (watchFd >= 0) close(watchFd);
}

const DesktopIndex& InstalledApplications::read() {
  if (isCurrent()) return index;
  // One inotify instance for good: closing one waits for the kernel to retire its watches,
  // milliseconds to a tenth of a second, which every reading after a change would pay.
  if (watchFd < 0) watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // What is pending concerns the index about to be replaced. The watches are made again before
  // the folders are read, so that a change while they are read is seen at the next look.
  discardEvents();
  std::vector<int> previousWatches = std::move(folderWatches);
  for (const AwaitedFolder& awaited : awaitedFolders) previousWatches.push_back(awaited.watch);
  folderWatches.clear();
  awaitedFolders.clear();
  isStale = false;
  isWatchWhole = watchFd >= 0;
  if (watchFd >= 0) {
    for (const std::string& folder : folders) watchFolder(folder);
  }
  // The old index goes before the new one is read: they are never both held.
  index = DesktopIndex();
  // The reading runs on a thread of its own that ends with it, while this one waits: a thread's
  // cache of freed blocks goes back to the heap when it ends, where malloc_trim can release it.
  // Left on the calling thread, that cache of the reading's many small blocks (the index's own
  // tables while it is built among them) kept 50 to 90 kB resident for 1,000 entries.
  bool hasReadAll = false;
  const auto readEntries = [&] {
    EntryReader reader(searchPath,
                       [this](const std::string& subfolder) { watchSubfolder(subfolder); });
    index = reader.read(folders);
    hasReadAll = reader.hasReadAll();
  };
  try {
    std::thread(readEntries).join();
  } catch (const std::system_error&) {
    readEntries();  // no thread to be had: the cache stays, that is all
  }
  // What was left out for want of memory or descriptors is read at the next look.
  if (!hasReadAll) isStale = true;
  isRead = true;
  // The reading's tables (its names, IDs and programs, and the index's own while it was built:
  // about 0.7 MB for 1,000 entries) are freed now, but their pages would stay resident as free
  // heap below the index.
  malloc_trim(0);
  // A folder on the way no longer needs its watch (it exists now, say). Its removal queues an
  // event of its own, which no longer concerns anything.
  for (const int watch : previousWatches) {
    if (!isWatched(watch)) inotify_rm_watch(watchFd, watch);
  }
  return index;
}

bool InstalledApplications::isCurrent() {
  // Without a whole watch, a change could go unseen: the folders are read at every look instead.
  if (!isRead || !isWatchWhole || isStale) return false;
  isStale = hasRelevantEvent();
  return !isStale;
}

void InstalledApplications::watchFolder(const std::string& folder) {
  const auto watch = [&](const std::string& path) {
    const int watched = inotify_add_watch(watchFd, path.c_str(), kFolderEvents);
    if (watched >= 0) folderWatches.push_back(watched);
    return watched >= 0;
  };
  if (watch(folder)) return;
  if (!isFolderMissing(errno)) {
    isWatchWhole = false;
    return;
  }
  // Up to the nearest ancestor that can be watched, for the next folder on the way.
  std::string next = folder;
  for (;;) {
    const std::size_t slash = next.rfind('/');
    if (slash == std::string::npos || next == "/") {
      isWatchWhole = false;
      return;
    }
    std::string ancestor = slash == 0 ? "/" : next.substr(0, slash);
    const int watched = inotify_add_watch(watchFd, ancestor.c_str(), kAncestorEvents);
    if (watched >= 0) {
      awaitedFolders.push_back({.watch = watched, .name = next.substr(slash + 1)});
      // The way may have grown between the two watches: look once more.
      if (next == folder) {
        watch(folder);
      } else if (access(next.c_str(), F_OK) == 0) {
        isStale = true;
      }
      return;
    }
    if (!isFolderMissing(errno)) {
      isWatchWhole = false;
      return;
    }
    next = std::move(ancestor);
  }
}

void InstalledApplications::watchSubfolder(const std::string& folder) {
  if (watchFd < 0) return;
  const int watched = inotify_add_watch(watchFd, folder.c_str(), kFolderEvents);
  if (watched >= 0) {
    folderWatches.push_back(watched);
  } else if (!isFolderMissing(errno)) {
    isWatchWhole = false;
  }
  // A subfolder that went or cannot be read: its folder's watch sees it come back or change mode.
}

bool InstalledApplications::isWatched(int watch) const {
  return std::find(folderWatches.begin(), folderWatches.end(), watch) != folderWatches.end() ||
         std::any_of(awaitedFolders.begin(), awaitedFolders.end(),
                     [&](const AwaitedFolder& awaited) { return awaited.watch == watch; });
}

void InstalledApplications::discardEvents() {
  if (watchFd < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(watchFd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return;
  }
}

bool InstalledApplications::hasRelevantEvent() {
  const auto isFolderWatch = [&](int watch) {
    return std::find(folderWatches.begin(), folderWatches.end(), watch) != folderWatches.end();
  };
  const auto isAwaited = [&](int watch, std::string_view name) {
    return std::any_of(awaitedFolders.begin(), awaitedFolders.end(), [&](const AwaitedFolder& a) {
      return a.watch == watch && (name.empty() || a.name == name);
    });
  };
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(watchFd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    // Nothing pending (EAGAIN), or the watch failed: then its events are lost with it.
    if (length < 0 && errno != EAGAIN) return true;
    if (length <= 0) return false;
    for (std::size_t offset = 0; offset < std::size_t(length);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      // Events were lost.
      if ((event->mask & IN_Q_OVERFLOW) != 0) return true;
      const bool isFolder = isFolderWatch(event->wd);
      if (event->len == 0) {
        // The watched folder itself: it went, or its mode changed.
        constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
        if (isFolder || ((event->mask & kGone) != 0 && isAwaited(event->wd, {}))) return true;
        continue;
      }
      const std::string_view name = event->name;
      if (isFolder && ((event->mask & IN_ISDIR) != 0 || name.ends_with(".desktop"))) return true;
      if (isAwaited(event->wd, name)) return true;
    }
  }
}

}  // namespace aim::naming
