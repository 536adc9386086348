// Reads the installed desktop entries into the index that the naming rule reads
// (desktop_index.h) and keeps it current as they change: the applications folders and their
// watch (desktop_folders.h), each entry file read when its ID needs it, and the programs it
// launches as found on this system (desktop_programs.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/naming/desktop_folders.h"
#include "audio/naming/desktop_index.h"

namespace aim::naming {

// The largest entry file read. Entries are a few kB (Firefox ESR's and Chromium's, with their
// translations, 4 and 5 kB); the largest, with a Name, Comment and Keywords in about a hundred
// languages, tens of kB (GNOME Settings' panels in Debian 12: 15 kB on average, 29 kB at most).
// The bound leaves room for nine times that, and holds what any one file can cost to a read of
// this size and a parse of about a millisecond.
inline constexpr std::size_t kMostEntryBytes = std::size_t(256) * 1024;

// Returns the index of the entries in folders (the one that wins first): every file ending in
// ".desktop", subfolders included ("a/b.desktop" has the ID "a-b"), within the bounds of
// desktop_folders.h. The first entry of an ID wins, even when it is Hidden (the ID is then not
// installed) or no Type=Application (neither); a file that is no desktop entry (unreadable, not
// a regular file, too large, not one as GLib reads it) leaves its ID to the next, and still
// counts as a file of the ID. A bare program is found on searchPath (PATH's value;
// "/bin:/usr/bin", as execvp has it, when empty). Never blocks on a file, never fails: what
// cannot be read is left out.
DesktopIndex readDesktopIndex(std::span<const std::string> folders, std::string_view searchPath);

// What the installed applications hold, left out and cost so far: for benchmarks and tests.
// Threading: a value.
struct DesktopFigures {
  FolderFigures folders;
  std::size_t entryFiles = 0;
  // Entry files left out for the bound on their count in an applications folder, each time one is
  // listed or changes.
  std::size_t skippedEntryFiles = 0;
  // Readings of every folder, the first included.
  std::size_t wholeReadings = 0;
  // Entry files opened and read, in all.
  std::size_t entryReads = 0;
};

struct EntryReading;

// The installed applications, read as a whole when first asked for, then kept current by their
// watch (inotify; no timer, and no thread watching): a changed, added or removed entry file costs
// the reading of its ID's files that decide it, a folder made costs its own reading, and a change
// to anything but an entry file or a folder on the way costs nothing. Events lost, or an
// applications folder come or gone, cost a whole reading (on a thread of its own while the caller
// waits, for its memory's sake).
// Threading: one thread at a time; its user holds a lock.
class InstalledApplications {
 public:
  // Reads the entries of folders (as findApplicationFolders gives them), with bare programs found
  // on searchPath. Nothing is read or watched until the first read().
  InstalledApplications(std::vector<std::string> folders, std::string searchPath);
  explicit InstalledApplications(const DesktopVariables& variables);

  // Returns the index, brought up to date first; it stays valid until the next call. When
  // nothing changed, this costs one non-blocking read of the watch's queue.
  const DesktopIndex& read();

  // Returns whether the index read last is still current: it was read in full (nothing left out
  // for want of memory or descriptors), its watch is whole, and no event that concerns an entry
  // waits (the events read are kept for the next read()). Without a whole watch, no index is ever
  // current, and each read() reads the folders again.
  bool isCurrent();

  DesktopFigures readFigures() const;

 private:
  // Reads every folder and entry anew.
  void readWhole();
  // Applies the changes the watch has seen.
  void applyChanges();
  // Reads again what decides an ID's entry: its files in order, up to the first that is an entry.
  void resolve(const std::string& id, EntryReading& reading);
  // Adds a file of an ID in a folder, within the bound; removes one.
  void addEntryFile(const std::string& id, FolderNumber folder);
  void removeEntryFile(const std::string& id, FolderNumber folder);
  std::string readId(FolderNumber folder, std::string_view name) const;
  void noteChange(std::string id);

  // What the folders tell of the changes they apply: each ID whose files changed is noted, to be
  // decided again once they are all applied.
  // Threading: its owner's.
  struct ChangeListener final : FolderListener {
    explicit ChangeListener(InstalledApplications& owner) : owner(owner) {}
    void onEntryFile(FolderNumber folder, std::string_view name, bool isRegular) override;
    void onEntryChange(FolderNumber folder, std::string_view name) override;
    void onFolderGone(FolderNumber folder) override;
    InstalledApplications& owner;
  };

  ApplicationFolders folders;
  std::string searchPath;
  DesktopIndex index;
  bool isRead = false;
  // The last reading left something out for want of memory or descriptors.
  bool isCutShort = false;
  std::size_t skippedEntryFiles = 0;
  std::size_t wholeReadings = 0;
  std::size_t entryReads = 0;
  // Entry files kept, by applications folder.
  std::vector<std::size_t> entryFileCounts;
  // The IDs whose files changed while the folders applied their events, each once.
  std::vector<std::string> changedIds;
  ChangeListener changeListener{*this};
};

}  // namespace aim::naming
