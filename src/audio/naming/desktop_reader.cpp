#include "audio/naming/desktop_reader.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "audio/naming/bounded_file.h"
#include "audio/naming/desktop_entry.h"
#include "audio/naming/desktop_programs.h"
#include "frame/passing_thread.h"

namespace aim::naming {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
// An entry file is opened so that nothing can block: a FIFO opens at once, a terminal does not
// become the controlling one, and no descriptor leaks into a child.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr std::string_view kEntrySuffix = ".desktop";

// Memory for one entry's text at a time, mapped apart from the heap: its pages go back to the
// system when the reading ends, and malloc's thresholds are left alone (freeing a block this
// large would raise the size that malloc maps apart for good).
class TextBuffer {
 public:
  TextBuffer() {
    void* mapped =
        mmap(nullptr, kMostEntryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) bytes = static_cast<char*>(mapped);
  }
  ~TextBuffer() {
    if (bytes != nullptr) munmap(bytes, kMostEntryBytes);
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Null when no memory could be mapped: then nothing is read.
  char* data() const { return bytes; }

 private:
  char* bytes = nullptr;
};

// One file of an ID, where it lies.
struct EntryFile {
  FolderNumber folder;
  std::string name;
  // Its folder's listing gave it as a regular file.
  bool isListedRegular = false;
};

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path != "/") path += '/';
  path += name;
  return path;
}

std::string makeEntryName(std::string_view id, std::string_view prefix) {
  return std::string(id.substr(prefix.size())) + std::string(kEntrySuffix);
}

InterpreterReader makeInterpreterReader(std::string_view searchPath) {
  return [searchPath = std::string(searchPath)](const std::string& program) {
    return readProgramInterpreter(program, searchPath);
  };
}

}  // namespace

// What one reading uses: memory for one entry's text at a time, the programs found so far, and
// the folder whose files it reads.
// Threading: one thread.
struct EntryReading {
  EntryReading(std::string_view searchPath, bool isWhole) : programs(searchPath, isWhole) {}
  ~EntryReading() {
    if (folderFd >= 0) close(folderFd);
  }
  EntryReading(const EntryReading&) = delete;
  EntryReading& operator=(const EntryReading&) = delete;

  TextBuffer text;
  ProgramSearch programs;
  FolderNumber folder = kNoFolder;
  int folderFd = -1;
  std::size_t reads = 0;
  bool isCutShort = false;
};

namespace {

// Notes a call that failed for want of memory or descriptors, which may be had at another time.
void noteFailure(EntryReading& reading) {
  if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
    reading.isCutShort = true;
  }
}

// Returns the text of an entry file, in the reading's buffer; nothing when it is no regular file
// within the bound or cannot be read.
std::optional<std::string_view> readEntryText(EntryReading& reading,
                                              const ApplicationFolders& folders,
                                              const EntryFile& file) {
  if (reading.text.data() == nullptr) {
    reading.isCutShort = true;
    return std::nullopt;
  }
  // Files of one folder come together: its descriptor is kept for them.
  if (reading.folder != file.folder) {
    if (reading.folderFd >= 0) close(reading.folderFd);
    reading.folder = file.folder;
    reading.folderFd = open(folders.readPath(file.folder).c_str(), kFolderFlags);
    if (reading.folderFd < 0) noteFailure(reading);
  }
  if (reading.folderFd < 0) return std::nullopt;
  // A file the listing gave as regular is opened without following a symlink and read without
  // another look; any other (a symlink: Flatpak exports its entries so) is looked at first.
  const int fd = openat(reading.folderFd, file.name.c_str(),
                        kFileFlags | (file.isListedRegular ? O_NOFOLLOW : 0));
  if (fd < 0) {
    noteFailure(reading);
    return std::nullopt;
  }
  ++reading.reads;
  errno = 0;
  const std::optional<std::size_t> size =
      readBoundedFile(fd, {reading.text.data(), kMostEntryBytes}, WhenLarger::refuse,
                      file.isListedRegular ? FileKind::listedRegular : FileKind::regular);
  if (!size.has_value()) noteFailure(reading);
  close(fd);
  if (!size.has_value()) return std::nullopt;
  return std::string_view(reading.text.data(), *size);
}

// Returns the installed entry that an entry makes: none when it is Hidden or no application.
std::optional<InstalledEntry> makeInstalled(EntryReading& reading, const std::string& id,
                                            const DesktopEntry& entry) {
  if (entry.isHidden || entry.type != "Application") return std::nullopt;
  InstalledEntry installed{.id = id, .isShown = !entry.isNoDisplay};
  if (const auto target = findLaunchTarget(entry.exec)) {
    installed.exec = findProgram(reading.programs, target->program);
    installed.script = target->script;
    installed.scriptPath = findScriptPath(reading.programs, target->script, entry.path);
  }
  if (!entry.tryExec.empty()) installed.tryExec = findProgram(reading.programs, entry.tryExec);
  return installed;
}

// Decides an ID's entry from its files, in the order that decides which wins: the first that is
// an entry wins, even when it is Hidden (the ID is then not installed) or no application
// (neither); a file that is none leaves the ID to the next. Reads no further than the winner.
std::optional<InstalledEntry> decideEntry(EntryReading& reading, const ApplicationFolders& folders,
                                          const std::string& id,
                                          const std::vector<EntryFile>& files) {
  for (const EntryFile& file : files) {
    const std::optional<std::string_view> text = readEntryText(reading, folders, file);
    if (!text.has_value()) continue;
    const std::optional<DesktopEntry> entry = parseDesktopEntry(*text);
    if (entry.has_value()) return makeInstalled(reading, id, *entry);
  }
  return std::nullopt;
}

// What a whole reading left out and cost.
struct WholeReading {
  std::size_t skippedEntryFiles = 0;
  std::size_t reads = 0;
  bool isCutShort = false;
  // Entry files kept, by applications folder.
  std::vector<std::size_t> entryFileCounts;
};

// The files a whole reading lists, in the order that decides which file of an ID wins, within
// the bound of each applications folder; their IDs in one text.
// Threading: one thread.
struct ListedFiles final : FolderListener {
  ListedFiles(const ApplicationFolders& folders, WholeReading& whole)
      : folders(folders), whole(whole) {}

  void onEntryFile(FolderNumber folder, std::string_view name, bool isRegular) override {
    const std::size_t rank = folders.readRank(folder);
    if (whole.entryFileCounts.size() <= rank) whole.entryFileCounts.resize(rank + 1);
    if (whole.entryFileCounts[rank] == kMostEntryFiles) {
      ++whole.skippedEntryFiles;
      return;
    }
    ++whole.entryFileCounts[rank];
    const std::size_t offset = ids.size();
    ids += folders.readIdPrefix(folder);
    ids += name.substr(0, name.size() - kEntrySuffix.size());
    files.push_back({.idOffset = offset,
                     .idSize = ids.size() - offset,
                     .order = files.size(),
                     .folder = folder,
                     .isListedRegular = isRegular});
  }

  struct File {
    std::size_t idOffset;
    std::size_t idSize;
    std::size_t order;
    FolderNumber folder;
    bool isListedRegular;
  };
  const ApplicationFolders& folders;
  WholeReading& whole;
  std::string ids;
  std::vector<File> files;
};

// Reads every folder and each ID's files that decide its entry, into a new index.
DesktopIndex readEverything(ApplicationFolders& folders, std::string_view searchPath,
                            bool isWatched, WholeReading& whole) {
  ListedFiles listed(folders, whole);
  folders.readAll(listed, isWatched);
  const auto readId = [&](const ListedFiles::File& file) {
    return std::string_view(listed.ids).substr(file.idOffset, file.idSize);
  };
  // Each ID's files together, in the order listed.
  std::sort(listed.files.begin(), listed.files.end(),
            [&](const ListedFiles::File& a, const ListedFiles::File& b) {
              const int order = readId(a).compare(readId(b));
              return order < 0 || (order == 0 && a.order < b.order);
            });

  EntryReading reading(searchPath, true);
  DesktopIndex index(makeInterpreterReader(searchPath));
  std::vector<EntryFile> files;
  for (std::size_t first = 0; first < listed.files.size();) {
    const std::string id(readId(listed.files[first]));
    files.clear();
    std::size_t next = first;
    for (; next < listed.files.size() && readId(listed.files[next]) == id; ++next) {
      const FolderNumber folder = listed.files[next].folder;
      files.push_back({.folder = folder,
                       .name = makeEntryName(id, folders.readIdPrefix(folder)),
                       .isListedRegular = listed.files[next].isListedRegular});
      index.addEntryFile(id, folder);
    }
    if (const auto installed = decideEntry(reading, folders, id, files)) index.add(*installed);
    first = next;
  }
  index.seal();
  whole.reads = reading.reads;
  whole.isCutShort = reading.isCutShort || reading.programs.hasFailed || !folders.hasReadAll();
  return index;
}

}  // namespace

DesktopIndex readDesktopIndex(std::span<const std::string> folders, std::string_view searchPath) {
  ApplicationFolders applicationFolders({folders.begin(), folders.end()});
  WholeReading whole;
  return readEverything(applicationFolders, searchPath, false, whole);
}

InstalledApplications::InstalledApplications(std::vector<std::string> folders,
                                             std::string searchPath)
    : folders(std::move(folders)), searchPath(std::move(searchPath)) {}

InstalledApplications::InstalledApplications(const DesktopVariables& variables)
    : InstalledApplications(findApplicationFolders(variables), variables.path) {}

const DesktopIndex& InstalledApplications::read() {
  if (!isRead || isCutShort || !folders.isWatchWhole()) {
    readWhole();
  } else if (folders.collectEvents()) {
    if (folders.isFullReadingDue()) {
      readWhole();
    } else {
      applyChanges();
    }
  }
  return index;
}

bool InstalledApplications::isCurrent() {
  if (!isRead || isCutShort || !folders.isWatchWhole()) return false;
  return !folders.collectEvents();
}

void InstalledApplications::readWhole() {
  // The old index goes before the new one is read: they are never both held.
  index = DesktopIndex();
  // The reading runs on a thread of its own that ends with it, while this one waits: a thread's
  // cache of freed blocks goes back to the heap when it ends, where malloc_trim can release it.
  // Left on the calling thread, that cache of the reading's many small blocks (the index's own
  // tables while it is built among them) kept 50 to 90 kB resident for 1,000 entries. A passing
  // thread's stack goes too, where the C library would keep a finished thread's, 16 kB of it
  // resident.
  WholeReading whole;
  runOnPassingThread([&] { index = readEverything(folders, searchPath, true, whole); });
  isRead = true;
  // What was left out for want of memory or descriptors is read at the next look.
  isCutShort = whole.isCutShort;
  skippedEntryFiles = whole.skippedEntryFiles;
  entryFileCounts = std::move(whole.entryFileCounts);
  entryReads += whole.reads;
  ++wholeReadings;
  // The reading's tables (its names, IDs and programs, and the index's own while it was built:
  // about 0.7 MB for 1,000 entries) are freed now, but their pages would stay resident as free
  // heap below the index.
  malloc_trim(0);
}

void InstalledApplications::applyChanges() {
  folders.applyEvents(changeListener);
  if (folders.isFullReadingDue()) {
    changedIds.clear();
    readWhole();
    return;
  }
  const std::vector<std::string> changed = std::move(changedIds);
  changedIds.clear();
  EntryReading reading(searchPath, false);
  for (const std::string& id : changed) resolve(id, reading);
  entryReads += reading.reads;
  if (reading.isCutShort || reading.programs.hasFailed) isCutShort = true;
  // What the change took from the heap goes back, as after a whole reading.
  if (!changed.empty()) malloc_trim(0);
}

std::string InstalledApplications::readId(FolderNumber folder, std::string_view name) const {
  return folders.readIdPrefix(folder) +
         std::string(name.substr(0, name.size() - kEntrySuffix.size()));
}

void InstalledApplications::noteChange(std::string id) {
  if (std::find(changedIds.begin(), changedIds.end(), id) == changedIds.end()) {
    changedIds.push_back(std::move(id));
  }
}

void InstalledApplications::ChangeListener::onEntryFile(FolderNumber folder, std::string_view name,
                                                        bool) {
  std::string id = owner.readId(folder, name);
  owner.addEntryFile(id, folder);
  owner.noteChange(std::move(id));
}

void InstalledApplications::ChangeListener::onEntryChange(FolderNumber folder,
                                                          std::string_view name) {
  std::string id = owner.readId(folder, name);
  // Whether the file is there decides whether it counts, whatever the event said.
  struct stat status {};
  const std::string path = joinPath(owner.folders.readPath(folder), name);
  if (lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    owner.addEntryFile(id, folder);
  } else {
    owner.removeEntryFile(id, folder);
  }
  owner.noteChange(std::move(id));
}

void InstalledApplications::ChangeListener::onFolderGone(FolderNumber folder) {
  for (std::string& id : owner.index.listIdsIn(folder)) {
    owner.removeEntryFile(id, folder);
    owner.noteChange(std::move(id));
  }
}

void InstalledApplications::addEntryFile(const std::string& id, FolderNumber folder) {
  const std::vector<FolderNumber> held = index.listEntryFiles(id);
  if (std::find(held.begin(), held.end(), folder) != held.end()) return;
  const std::size_t rank = folders.readRank(folder);
  if (entryFileCounts.size() <= rank) entryFileCounts.resize(rank + 1);
  if (entryFileCounts[rank] == kMostEntryFiles) {
    ++skippedEntryFiles;
    return;
  }
  ++entryFileCounts[rank];
  index.addEntryFile(id, folder);
}

void InstalledApplications::removeEntryFile(const std::string& id, FolderNumber folder) {
  const std::vector<FolderNumber> held = index.listEntryFiles(id);
  if (std::find(held.begin(), held.end(), folder) == held.end()) return;
  --entryFileCounts[folders.readRank(folder)];
  index.removeEntryFile(id, folder);
}

void InstalledApplications::resolve(const std::string& id, EntryReading& reading) {
  // An ID has a file or two: each goes in its place as it comes.
  std::vector<EntryFile> files;
  for (const FolderNumber folder : index.listEntryFiles(id)) {
    EntryFile file{.folder = folder, .name = makeEntryName(id, folders.readIdPrefix(folder))};
    auto place = files.begin();
    while (place != files.end() &&
           folders.isBefore(place->folder, place->name, folder, file.name)) {
      ++place;
    }
    files.insert(place, std::move(file));
  }
  if (files.empty()) return;
  const std::optional<InstalledEntry> installed = decideEntry(reading, folders, id, files);
  index.setEntry(id, installed.has_value() ? &*installed : nullptr);
}

DesktopFigures InstalledApplications::readFigures() const {
  return {.folders = folders.readFigures(),
          .entryFiles = index.countEntryFiles(),
          .skippedEntryFiles = skippedEntryFiles,
          .wholeReadings = wholeReadings,
          .entryReads = entryReads};
}

}  // namespace aim::naming
