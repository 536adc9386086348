#include "audio/naming/desktop_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "frame/paths.h"

namespace aim::naming {
namespace {

// A folder is opened so that nothing can block, and no descriptor leaks into a child.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
// A folder is listed in blocks of this size.
constexpr std::size_t kListingBytes = 32 * 1024;
// Events kept between two looks. A burst larger than this (a package upgrade that rewrites a
// thousand entries) is read as a whole reading reads it.
constexpr std::size_t kMostEvents = 1024;

// What concerns entries in a folder read: an entry or a subfolder made, removed, renamed,
// written or given another mode; the folder itself going.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR | IN_MASK_ADD;
// What concerns a missing or unreadable applications folder in its nearest ancestor: the next
// folder on the way made, renamed into place or given another mode; the ancestor itself going.
constexpr std::uint32_t kAncestorEvents =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The watched folder itself went, or its watch did.
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

constexpr std::string_view kEntrySuffix = ".desktop";

// GLib takes every name that ends in ".desktop" for an entry, a folder too
// (get_apps_from_dir() in gio/gdesktopappinfo.c); an entry's ID is not empty.
bool isEntryName(std::string_view name) {
  return name.size() > kEntrySuffix.size() && name.ends_with(kEntrySuffix);
}

// Returns whether a call failed because of the folder (it is missing, no folder, a symlink, or
// unreadable) rather than for want of watches, memory or descriptors.
bool isFolderMissing(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
         error == ENAMETOOLONG;
}

// Returns the path with "." and ".." steps, repeated and trailing slashes taken out.
std::string normalizeFolderPath(std::string_view path) {
  std::string normal = normalizePath(path);
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path != "/") path += '/';
  path += name;
  return path;
}

}  // namespace

bool listFolderNames(int fd, FolderNames& names, bool isEntryListing) {
  std::vector<char> block(kListingBytes);
  bool isListed = false;
  for (;;) {
    const ssize_t length = getdents64(fd, block.data(), block.size());
    if (length <= 0) {
      isListed = length == 0;
      break;
    }
    for (ssize_t offset = 0; offset < length;) {
      const auto* listed = reinterpret_cast<const dirent64*>(block.data() + offset);
      offset += listed->d_reclen;
      const std::string_view name = listed->d_name;
      if (name == "." || name == "..") continue;
      if (isEntryListing && !isEntryName(name) && listed->d_type != DT_DIR &&
          listed->d_type != DT_UNKNOWN) {
        continue;
      }
      names.names.push_back(
          {std::uint32_t(names.text.size()), std::uint32_t(name.size()), listed->d_type});
      names.text.append(name);
    }
  }
  std::sort(names.names.begin(), names.names.end(),
            [&](const FolderNames::Name& a, const FolderNames::Name& b) {
              return names.read(a) < names.read(b);
            });
  return isListed;
}

bool hasFolderName(const FolderNames& names, std::string_view name) {
  const auto found =
      std::lower_bound(names.names.begin(), names.names.end(), name,
                       [&](const FolderNames::Name& listed, std::string_view wanted) {
                         return names.read(listed) < wanted;
                       });
  return found != names.names.end() && names.read(*found) == name;
}

DesktopVariables readDesktopVariables() {
  return {.dataHome = readVariable("XDG_DATA_HOME"),
          .dataDirs = readVariable("XDG_DATA_DIRS"),
          .home = readVariable("HOME"),
          .path = readVariable("PATH")};
}

std::vector<std::string> findApplicationFolders(const DesktopVariables& variables) {
  std::vector<std::string> folders;
  const auto add = [&](std::string_view dataFolder) {
    std::string folder = normalizeFolderPath(dataFolder);
    if (folder != "/") folder += '/';
    folder += "applications";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  };
  if (isAbsolute(variables.dataHome)) {
    add(variables.dataHome);
  } else if (isAbsolute(variables.home)) {
    add(normalizeFolderPath(variables.home) + "/.local/share");
  }
  std::vector<std::string_view> dataDirs = splitAbsolutePaths(variables.dataDirs);
  if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
  for (const std::string_view dataDir : dataDirs) add(dataDir);
  return folders;
}

ApplicationFolders::ApplicationFolders(std::vector<std::string> folders)
    : applicationFolders(std::move(folders)) {}

ApplicationFolders::~ApplicationFolders() {
  if (watchFd >= 0) close(watchFd);
}

void ApplicationFolders::readAll(FolderListener& listener, bool isWatched) {
  // What waits concerns what is about to be read again. The old watches go once the new ones
  // are made: a folder watched again keeps its watch.
  std::vector<int> oldWatches;
  for (const Folder& folder : folders) {
    if (folder.isUsed && folder.watch >= 0) oldWatches.push_back(folder.watch);
  }
  for (const AwaitedFolder& awaited : awaitedFolders) oldWatches.push_back(awaited.watch);
  if (watchFd >= 0) {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    do {
      length = ::read(watchFd, buffer, sizeof buffer);
    } while (length > 0 || (length < 0 && errno == EINTR));
  }
  folders.clear();
  folderCount = 0;
  subfolderCounts.assign(applicationFolders.size(), 0);
  awaitedFolders.clear();
  events.clear();
  skippedFolders = 0;
  fullReadingDue = false;
  readWhole = true;
  // One inotify instance for good: closing one waits for the kernel to retire its watches,
  // milliseconds to a tenth of a second, which every whole reading would pay.
  if (isWatched && watchFd < 0) watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watchWhole = isWatched && watchFd >= 0;
  isWatching = watchWhole;

  for (std::size_t rank = 0; rank < applicationFolders.size(); ++rank) {
    const std::string& path = applicationFolders[rank];
    const int watch = isWatching ? watchApplicationsFolder(path) : -1;
    // An applications folder may be a symlink: where it leads is the user's or the system's
    // choice. Below it, no symlink is followed as a folder.
    const int fd = open(path.c_str(), kFolderFlags);
    if (fd < 0) {
      noteFailure();
      continue;
    }
    struct stat status {};
    // An applications folder that is an earlier one, through a link, holds the same IDs, all
    // of them the earlier one's: it is not read again.
    if (fstat(fd, &status) == 0 && !isRead(status.st_dev, status.st_ino, true)) {
      const FolderNumber number = addFolder({.path = path,
                                             .rank = std::uint16_t(rank),
                                             .watch = watch,
                                             .device = status.st_dev,
                                             .inode = status.st_ino});
      readFolder(number, fd, listener);
    }
    close(fd);
  }
  for (const int watch : oldWatches) {
    if (!isWatchUsed(watch)) inotify_rm_watch(watchFd, watch);
  }
}

int ApplicationFolders::watchFolder(const std::string& path, std::uint32_t mask) {
  const int watch = inotify_add_watch(watchFd, path.c_str(), mask);
  if (watch < 0 && !isFolderMissing(errno)) watchWhole = false;
  return watch;
}

int ApplicationFolders::watchApplicationsFolder(const std::string& path) {
  const int watch = inotify_add_watch(watchFd, path.c_str(), kFolderEvents);
  if (watch >= 0) return watch;
  if (!isFolderMissing(errno)) {
    watchWhole = false;
    return -1;
  }
  // Up to the nearest ancestor that can be watched, for the next folder on the way.
  std::string next = path;
  for (;;) {
    const std::size_t slash = next.rfind('/');
    if (slash == std::string::npos || next == "/") {
      watchWhole = false;
      return -1;
    }
    std::string ancestor = slash == 0 ? "/" : next.substr(0, slash);
    const int awaited = inotify_add_watch(watchFd, ancestor.c_str(), kAncestorEvents);
    if (awaited >= 0) {
      awaitedFolders.push_back({.watch = awaited, .name = next.substr(slash + 1)});
      // The way may have grown between the two watches: look once more.
      if (next == path) return inotify_add_watch(watchFd, path.c_str(), kFolderEvents);
      if (access(next.c_str(), F_OK) == 0) fullReadingDue = true;
      return -1;
    }
    if (!isFolderMissing(errno)) {
      watchWhole = false;
      return -1;
    }
    next = std::move(ancestor);
  }
}

void ApplicationFolders::readFolder(FolderNumber number, int fd, FolderListener& listener) {
  // In name order, so that of two files with one ID in a folder ("a-b.desktop" and
  // "a/b.desktop"), where GLib takes whichever it lists last, the same one wins each time.
  FolderNames listing;
  if (!listFolderNames(fd, listing, true)) noteFailure();
  for (const FolderNames::Name& listed : listing.names) {
    const std::string_view name = listing.read(listed);
    if (isEntryName(name)) {
      listener.onEntryFile(number, name, listed.type == DT_REG);
    } else {
      readSubfolder(number, fd, name, listener);
    }
  }
}

void ApplicationFolders::readSubfolder(FolderNumber parent, int parentFd, std::string_view name,
                                       FolderListener& listener) {
  // A copy: the table may grow while the subfolder is read.
  const Folder above = folders[parent];
  if (above.depth >= kMostFolderDepth || subfolderCounts[above.rank] >= kMostFolders) {
    // Left out unopened: ten thousand subfolders cost their listing, no more.
    ++skippedFolders;
    return;
  }
  const std::string path = joinPath(above.path, name);
  // O_NOFOLLOW: a symlink is never read as a folder, as systemd's recurse_dir() opens subfolders.
  // GLib's get_apps_from_dir() follows one (g_file_test() does), but a link may lead anywhere (to
  // /: tens of thousands of folders to read and watch, something in them always changing), and
  // where it leads may change with no event in any folder watched; real systems keep no such
  // link below their applications folders. So every folder read lies inside one, where its watch
  // sees it change.
  const int flags = kFolderFlags | O_NOFOLLOW;
  const int fd = parentFd >= 0 ? openat(parentFd, std::string(name).c_str(), flags)
                               : open(path.c_str(), flags);
  if (fd < 0) {
    // A symlink, a file, or a folder this user may not read: its folder's watch tells when that
    // changes.
    if (!isFolderMissing(errno)) noteFailure();
    return;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || isRead(status.st_dev, status.st_ino, false)) {
    // A folder mounted again below itself is read once.
    close(fd);
    return;
  }
  const int watch = isWatching ? watchFolder(path, kFolderEvents | IN_DONT_FOLLOW) : -1;
  const FolderNumber number = addFolder({.path = path,
                                         .idPrefix = above.idPrefix + std::string(name) + "-",
                                         .name = std::string(name),
                                         .parent = parent,
                                         .rank = above.rank,
                                         .depth = above.depth + 1,
                                         .watch = watch,
                                         .device = status.st_dev,
                                         .inode = status.st_ino});
  readFolder(number, fd, listener);
  close(fd);
}

FolderNumber ApplicationFolders::addFolder(Folder folder) {
  folder.isUsed = true;
  ++folderCount;
  if (folder.parent != kNoFolder) ++subfolderCounts[folder.rank];
  for (std::size_t number = 0; number < folders.size(); ++number) {
    if (!folders[number].isUsed) {
      folders[number] = std::move(folder);
      return FolderNumber(number);
    }
  }
  folders.push_back(std::move(folder));
  return FolderNumber(folders.size() - 1);
}

void ApplicationFolders::dropFolder(FolderNumber number, FolderListener& listener) {
  for (std::size_t child = 0; child < folders.size(); ++child) {
    if (folders[child].isUsed && folders[child].parent == number) {
      dropFolder(FolderNumber(child), listener);
    }
  }
  listener.onFolderGone(number);
  const int watch = folders[number].watch;
  if (folders[number].parent != kNoFolder) --subfolderCounts[folders[number].rank];
  folders[number] = {};
  --folderCount;
  // A folder that went took its watch along; the kernel refuses to remove it again.
  if (watch >= 0 && !isWatchUsed(watch)) inotify_rm_watch(watchFd, watch);
}

std::vector<FolderNumber> ApplicationFolders::findFoldersWatched(int watch) const {
  std::vector<FolderNumber> found;
  for (std::size_t number = 0; number < folders.size(); ++number) {
    if (folders[number].isUsed && folders[number].watch == watch) {
      found.push_back(FolderNumber(number));
    }
  }
  return found;
}

bool ApplicationFolders::isRead(dev_t device, ino_t inode, bool isApplicationsFolder) const {
  return std::any_of(folders.begin(), folders.end(), [&](const Folder& folder) {
    return folder.isUsed && folder.device == device && folder.inode == inode &&
           (!isApplicationsFolder || folder.parent == kNoFolder);
  });
}

bool ApplicationFolders::isWatchUsed(int watch) const {
  return !findFoldersWatched(watch).empty() ||
         std::any_of(awaitedFolders.begin(), awaitedFolders.end(),
                     [&](const AwaitedFolder& awaited) { return awaited.watch == watch; });
}

bool ApplicationFolders::collectEvents() {
  if (watchFd < 0) return fullReadingDue;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(watchFd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    // Nothing waits (EAGAIN), or the watch failed: then its events are lost with it.
    if (length < 0 && errno != EAGAIN) fullReadingDue = true;
    if (length <= 0) break;
    for (std::size_t offset = 0; offset < std::size_t(length);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      // Events were lost, or a file system was unmounted below a folder read.
      if ((event->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0) fullReadingDue = true;
      if (fullReadingDue) continue;
      const std::string_view name = event->len > 0 ? event->name : "";
      if (!isRelevant(event->wd, event->mask, name)) continue;
      if (events.size() == kMostEvents) {
        fullReadingDue = true;
        continue;
      }
      events.push_back({.watch = event->wd, .mask = event->mask, .name = std::string(name)});
    }
  }
  if (fullReadingDue) events.clear();
  return fullReadingDue || !events.empty();
}

bool ApplicationFolders::isRelevant(int watch, std::uint32_t mask, std::string_view name) {
  for (const AwaitedFolder& awaited : awaitedFolders) {
    if (awaited.watch != watch) continue;
    if (name.empty() ? (mask & kGone) != 0 : name == awaited.name) fullReadingDue = true;
  }
  for (const FolderNumber number : findFoldersWatched(watch)) {
    if (!name.empty()) return isEntryName(name) || (mask & IN_ISDIR) != 0;
    // The folder itself: a subfolder's own events, its folder's watch tells as well. An
    // applications folder that went, or can no longer be read, is read again with the others.
    if (folders[number].parent != kNoFolder) continue;
    if ((mask & kGone) != 0) {
      fullReadingDue = true;
    } else if ((mask & IN_ATTRIB) != 0) {
      const int fd = open(folders[number].path.c_str(), kFolderFlags);
      if (fd >= 0) {
        close(fd);
      } else {
        fullReadingDue = true;
      }
    }
  }
  return false;
}

void ApplicationFolders::applyEvents(FolderListener& listener) {
  const std::vector<Event> pending = std::move(events);
  events.clear();
  // An entry written makes two events or more (made, then closed after writing): each file once.
  std::vector<const Event*> entriesTold;
  for (const Event& event : pending) {
    if (fullReadingDue) return;
    if (isEntryName(event.name)) {
      const bool isTold =
          std::any_of(entriesTold.begin(), entriesTold.end(), [&](const Event* told) {
            return told->watch == event.watch && told->name == event.name;
          });
      if (isTold) continue;
      entriesTold.push_back(&event);
    }
    // A folder dropped meanwhile took its events along; one read twice (an applications
    // folder that is also another's subfolder) is told twice.
    for (const FolderNumber number : findFoldersWatched(event.watch)) {
      if (!folders[number].isUsed || folders[number].watch != event.watch) continue;
      if (isEntryName(event.name)) {
        listener.onEntryChange(number, event.name);
      } else {
        recheckSubfolder(number, event.name, listener);
      }
    }
  }
}

void ApplicationFolders::recheckSubfolder(FolderNumber parent, std::string_view name,
                                          FolderListener& listener) {
  const std::string path = joinPath(folders[parent].path, name);
  struct stat status {};
  const bool isFolder = lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  for (std::size_t child = 0; child < folders.size(); ++child) {
    const Folder& folder = folders[child];
    if (!folder.isUsed || folder.parent != parent || folder.name != name) continue;
    if (isFolder && folder.device == status.st_dev && folder.inode == status.st_ino) {
      // The same folder, its mode or times changed: only whether it can still be read counts.
      const int fd = open(path.c_str(), kFolderFlags | O_NOFOLLOW);
      if (fd >= 0) {
        close(fd);
        return;
      }
    }
    dropFolder(FolderNumber(child), listener);
    break;
  }
  if (isFolder) readSubfolder(parent, -1, name, listener);
}

bool ApplicationFolders::isBefore(FolderNumber a, std::string_view aName, FolderNumber b,
                                  std::string_view bName) const {
  if (folders[a].rank != folders[b].rank) return folders[a].rank < folders[b].rank;
  const auto readSteps = [&](FolderNumber number, std::string_view name) {
    std::vector<std::string_view> steps = {name};
    for (; folders[number].parent != kNoFolder; number = folders[number].parent) {
      steps.push_back(folders[number].name);
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
  };
  const std::vector<std::string_view> aSteps = readSteps(a, aName);
  const std::vector<std::string_view> bSteps = readSteps(b, bName);
  return std::lexicographical_compare(aSteps.begin(), aSteps.end(), bSteps.begin(), bSteps.end());
}

FolderFigures ApplicationFolders::readFigures() const {
  std::vector<int> watches;
  for (const Folder& folder : folders) {
    if (folder.isUsed && folder.watch >= 0) watches.push_back(folder.watch);
  }
  for (const AwaitedFolder& awaited : awaitedFolders) watches.push_back(awaited.watch);
  std::sort(watches.begin(), watches.end());
  const auto distinct = std::unique(watches.begin(), watches.end());
  return {.folders = folderCount,
          .watches = std::size_t(distinct - watches.begin()),
          .skippedFolders = skippedFolders};
}

void ApplicationFolders::noteFailure() {
  if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
    readWhole = false;
  }
}

}  // namespace aim::naming
