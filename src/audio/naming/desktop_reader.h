// Reads the installed desktop entries into the index that the naming rule reads
// (desktop_index.h) and keeps it current: the applications folders that freedesktop.org's XDG base
// directory rules name, each entry's programs as found on this system, and an inotify watch that
// tells when an application is installed or removed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/naming/desktop_index.h"

namespace aim::naming {

// The largest entry file read. Entries are a few kB (Firefox ESR's and Chromium's, with their
// translations, 4 and 5 kB); the largest, with a Name, Comment and Keywords in about a hundred
// languages, tens of kB (GNOME Settings' panels in Debian 12: 15 kB on average, 29 kB at most).
// The bound leaves room for nine times that, and holds what any one file can cost to a read of
// this size and a parse of about a millisecond.
inline constexpr std::size_t kMostEntryBytes = std::size_t(256) * 1024;

// The environment that decides where entries lie and how a bare program is found, each value
// empty when unset: all the environment that reading entries depends on.
// Threading: a value; copy it freely.
struct DesktopVariables {
  std::string dataHome;  // XDG_DATA_HOME
  std::string dataDirs;  // XDG_DATA_DIRS
  std::string home;      // HOME
  std::string path;      // PATH
};

// Returns the variables above as the process's environment holds them.
DesktopVariables readDesktopVariables();

// Returns the applications folders, the one that wins first: "applications" under XDG_DATA_HOME
// (HOME/.local/share when unset or empty), then under each of XDG_DATA_DIRS (/usr/local/share and
// /usr/share when unset or empty), each folder once. A relative path in these variables is ignored,
// as freedesktop.org's XDG base directory rules say, and a variable that names no absolute path
// counts as unset; an empty or relative HOME gives no data home.
std::vector<std::string> findApplicationFolders(const DesktopVariables& variables);

// Returns the index of the entries in folders (the one that wins first): every file ending in
// ".desktop", subfolders included ("a/b.desktop" has the ID "a-b"). The first readable entry of an
// ID wins, even when it is Hidden (the ID is then not installed) or no Type=Application (neither);
// a file that is no desktop entry (unreadable, not a regular file, too large, binary, malformed)
// leaves its ID to the next. A bare program is found on searchPath (PATH's value; "/bin:/usr/bin",
// as execvp has it, when empty). Never blocks on a file, never fails: what cannot be read is left
// out.
DesktopIndex readDesktopIndex(std::span<const std::string> folders, std::string_view searchPath);

// The installed applications, read when first asked for and again whenever an inotify watch has
// seen an entry added, changed or removed since: no timer, and no thread watching (a reading runs
// on a thread of its own while the caller waits, for its memory's sake). The watch is made when
// the index is first read, and its folders again at each reading; it covers each applications
// folder and its subfolders, and for a folder that does not exist (or cannot be read) yet, its
// nearest ancestor that does, where only the next folder on its way counts.
// Threading: one thread at a time; its user holds a lock.
class InstalledApplications {
 public:
  // Reads the entries of folders (as findApplicationFolders gives them), with bare programs found
  // on searchPath. Nothing is read or watched until the first read().
  InstalledApplications(std::vector<std::string> folders, std::string searchPath);
  explicit InstalledApplications(const DesktopVariables& variables);
  ~InstalledApplications();
  InstalledApplications(const InstalledApplications&) = delete;
  InstalledApplications& operator=(const InstalledApplications&) = delete;

  // Returns the index, reading the folders again first unless it is current; the index stays
  // valid until the next call. A reading gives the heap it used back to the system.
  const DesktopIndex& read();

  // Returns whether the index read last is still current: it was read in full (nothing left out
  // for want of memory or descriptors), its watch was made whole, and no event that concerns an
  // entry is pending (a non-blocking read of the watch's queue). Without a whole watch, no index is
  // ever current, and each read() reads the folders again.
  bool isCurrent();

 private:
  // Watches an applications folder; where it is missing or unreadable, the nearest ancestor that
  // can be watched, for the next folder on the way.
  void watchFolder(const std::string& folder);
  // Watches the subfolder of an applications folder that the reading is about to list.
  void watchSubfolder(const std::string& folder);
  // Reads the pending events; returns whether one of them concerns an entry.
  bool hasRelevantEvent();
  // Reads the pending events and forgets them.
  void discardEvents();
  // Returns whether a watch descriptor is one the current index needs.
  bool isWatched(int watch) const;

  struct AwaitedFolder {
    int watch = -1;
    // The next folder on the way, in the watched ancestor.
    std::string name;
  };

  std::vector<std::string> folders;
  std::string searchPath;
  DesktopIndex index;
  bool isRead = false;
  // A change was seen, or the last reading was cut short.
  bool isStale = false;
  // The inotify instance, made at the first reading and kept.
  int watchFd = -1;
  // Every watch the folders need was made.
  bool isWatchWhole = false;
  std::vector<int> folderWatches;
  std::vector<AwaitedFolder> awaitedFolders;
};

}  // namespace aim::naming
