// The applications folders where desktop entries lie, as freedesktop.org's XDG base directory
// rules name them, the subfolders read in them, and the inotify watch that tells what changes
// there: a walk within fixed bounds that never follows a symlink as a folder, and what each
// event means for the entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/naming/desktop_index.h"

namespace aim::naming {

// Bounds of what is read in each applications folder, so that none, however full, leaves the
// others unread (README, "How an application is identified", names them). Real systems stay far
// below them: Debian's packages install entries at most one subfolder deep (xscreensaver's
// screensavers/, about 250 entries, the largest), Wine makes a subfolder per Start menu folder of
// each Windows program (tens), and a desktop with GNOME, KDE and many applications installed
// holds one to two thousand entries.
// How deep subfolders are read: each level holds a descriptor open while the deeper ones are
// read. Wine's go three deep (wine/Programs/Vendor/).
inline constexpr int kMostFolderDepth = 8;
// Subfolders read: each costs an inotify watch of the user's (8,192 of them in all on older
// kernels).
inline constexpr std::size_t kMostFolders = 256;
// Entry files kept: each is read when its ID needs it, and costs a few dozen bytes for as long as
// it is there.
inline constexpr std::size_t kMostEntryFiles = 8192;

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

// The names a folder holds, in one text, sorted once listed.
// Threading: a value.
struct FolderNames {
  struct Name {
    std::uint32_t offset;
    std::uint32_t size;
    // As the listing gives it (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN...).
    unsigned char type;
  };
  std::string text;
  std::vector<Name> names;

  std::string_view read(const Name& name) const { return {text.data() + name.offset, name.size}; }
};

// Lists an open folder into names, sorted; with isEntryListing, only the names that may be
// entries or folders (those ending in ".desktop", and folders: a symlink is none here). Returns
// false when the listing failed.
bool listFolderNames(int fd, FolderNames& names, bool isEntryListing);
// Returns whether a listing holds a name.
bool hasFolderName(const FolderNames& names, std::string_view name);

// What the folders tell their reader, as they are read and as they change. A whole reading tells
// only of entry files.
// Threading: called on the thread that reads the folders.
class FolderListener {
 public:
  virtual ~FolderListener() = default;
  // A name ending in ".desktop" in a folder read: an entry file, whatever the file is (isRegular:
  // the listing gives it as a regular file, no symlink). In the order that decides which file of
  // an ID wins, when a whole reading lists them.
  virtual void onEntryFile(FolderNumber folder, std::string_view name, bool isRegular) = 0;
  // A name ending in ".desktop" that an event names: the file came, changed or went.
  virtual void onEntryChange(FolderNumber, std::string_view) {}
  // A folder no longer read (it went, or can no longer be read): its entry files go with it,
  // before its number is given to another.
  virtual void onFolderGone(FolderNumber) {}
};

// What a reading holds and left out.
// Threading: a value.
struct FolderFigures {
  std::size_t folders = 0;
  std::size_t watches = 0;
  // Subfolders left out for the bounds on depth and count.
  std::size_t skippedFolders = 0;
};

// The applications folders, what was read of them, and their watch.
// Threading: one thread at a time.
class ApplicationFolders {
 public:
  // folders: as findApplicationFolders gives them, the one that wins first. Nothing is read or
  // watched until the first readAll().
  explicit ApplicationFolders(std::vector<std::string> folders);
  ~ApplicationFolders();
  ApplicationFolders(const ApplicationFolders&) = delete;
  ApplicationFolders& operator=(const ApplicationFolders&) = delete;

  // Reads every folder anew, first dropping what was read and what was pending, and reports each
  // entry file; watches them when isWatched. The watch covers each folder read, and for an
  // applications folder that does not exist (or cannot be read) yet, its nearest ancestor that
  // does, where only the next folder on its way counts.
  void readAll(FolderListener& listener, bool isWatched);
  // Reads the events that wait, keeping those that concern entries; returns whether any does,
  // or a whole reading is due. Never blocks.
  bool collectEvents();
  // Applies the events kept: each entry file named is reported, a subfolder made or changed is
  // read, one gone is dropped.
  void applyEvents(FolderListener& listener);

  // Whether the events cannot be followed one by one and a whole reading is due: events were
  // lost, or an applications folder came, went or changed whether it can be read.
  bool isFullReadingDue() const { return fullReadingDue; }
  // Whether every folder read has its watch: without one, a change could go unseen.
  bool isWatchWhole() const { return watchWhole; }
  // Whether the last reading left out nothing for want of memory or descriptors.
  bool hasReadAll() const { return readWhole; }

  // Returns the path of a folder read, what the IDs of its files start with ("" in an
  // applications folder, "kde4-" in its subfolder kde4), and its applications folder's place.
  const std::string& readPath(FolderNumber folder) const { return folders[folder].path; }
  std::size_t readRank(FolderNumber folder) const { return folders[folder].rank; }
  const std::string& readIdPrefix(FolderNumber folder) const { return folders[folder].idPrefix; }
  // Returns whether the file name in folder a wins over the file bName in folder b: an earlier
  // applications folder wins, and in one, the file whose path comes first, comparing folder and
  // file names one by one (of "a/b.desktop" and "a-b.desktop", "a" comes before "a-b.desktop").
  bool isBefore(FolderNumber a, std::string_view aName, FolderNumber b,
                std::string_view bName) const;
  FolderFigures readFigures() const;

 private:
  struct Folder {
    std::string path;
    std::string idPrefix;
    // Its name in its parent; empty for an applications folder.
    std::string name;
    FolderNumber parent = kNoFolder;
    std::uint16_t rank = 0;  // its applications folder's place, 0 the first
    int depth = 0;
    int watch = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool isUsed = false;
  };
  // A missing or unreadable applications folder: its nearest ancestor that can be watched, and
  // the next folder on the way there.
  struct AwaitedFolder {
    int watch = -1;
    std::string name;
  };
  struct Event {
    int watch = -1;
    std::uint32_t mask = 0;
    std::string name;
  };

  // Watches an applications folder; where it is missing or unreadable, the nearest ancestor that
  // can be watched, for the next folder on the way. Returns the folder's watch, or -1.
  int watchApplicationsFolder(const std::string& path);
  int watchFolder(const std::string& path, std::uint32_t mask);
  // Reads a folder open at fd, reports its entry files and reads its subfolders.
  void readFolder(FolderNumber number, int fd, FolderListener& listener);
  // Opens, watches and reads the subfolder name of parent (open at parentFd, or by path when
  // it is -1), within the bounds.
  void readSubfolder(FolderNumber parent, int parentFd, std::string_view name,
                     FolderListener& listener);
  // Reads again what a subfolder event names: drops the folder read there if it went or changed,
  // reads the one there if it is new.
  void recheckSubfolder(FolderNumber parent, std::string_view name, FolderListener& listener);
  void dropFolder(FolderNumber number, FolderListener& listener);
  FolderNumber addFolder(Folder folder);
  std::vector<FolderNumber> findFoldersWatched(int watch) const;
  // Returns whether this folder is read already (as an applications folder, when asked).
  bool isRead(dev_t device, ino_t inode, bool isApplicationsFolder) const;
  bool isWatchUsed(int watch) const;
  // Returns whether an event concerns entries (or makes a whole reading due).
  bool isRelevant(int watch, std::uint32_t mask, std::string_view name);
  void noteFailure();

  std::vector<std::string> applicationFolders;
  // By number; a number freed is given again.
  std::vector<Folder> folders;
  std::size_t folderCount = 0;
  // Subfolders read, by applications folder.
  std::vector<std::size_t> subfolderCounts;
  std::vector<AwaitedFolder> awaitedFolders;
  std::vector<Event> events;
  std::size_t skippedFolders = 0;
  // The inotify instance, made at the first watched reading and kept.
  int watchFd = -1;
  bool watchWhole = false;
  // The reading in progress makes watches.
  bool isWatching = false;
  bool fullReadingDue = false;
  bool readWhole = true;
};

}  // namespace aim::naming
