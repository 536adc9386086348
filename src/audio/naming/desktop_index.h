// The applications installed on the system, as the naming rule needs them: each desktop entry's
// ID and what it launches, with its programs already found on the system, and every ID that some
// entry file has. Changed in place as entries change. Free of any file access but the one its
// owner hands it: the interpreter of a script, read only for the entries a lookup concerns. The
// reader of the entries (desktop_reader.h) fills it and keeps it current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/naming/process_facts.h"

namespace aim::naming {

// An installed application's entry, as the naming rule reads it.
struct InstalledEntry {
  std::string id;
  // Neither NoDisplay nor Hidden: an entry that menus show.
  bool isShown = true;
  // The real paths of the programs of Exec and TryExec (after any "env" and its assignments),
  // found through PATH when the entry names them bare, symlinks followed; empty when not found.
  std::string exec;
  std::string tryExec;
  // The first word of Exec after its program that is no option ("-...") and no field code
  // ("%u"), before any field code: the script an interpreter runs, as written (empty when none),
  // and its real path when it names a file.
  std::string script;
  std::string scriptPath;
};

// Returns the real path of the interpreter that a program's "#!" line names (through "env"),
// empty when the program is no script. Threading: called under the index's user's lock.
using InterpreterReader = std::function<std::string(const std::string& program)>;

// The number a reader gives each folder that holds entry files; the index keeps it for the
// reader, which alone knows what it stands for.
using FolderNumber = std::uint16_t;
inline constexpr FolderNumber kNoFolder = 0xFFFF;

// The IDs that entry files have, and the installed entry of each that has one, kept compact: one
// text arena and a few offsets per ID.
// Threading: built by one thread; once sealed, one thread at a time may read and change it (it
// remembers the interpreters it reads).
class DesktopIndex {
 public:
  DesktopIndex() = default;
  // readInterpreter tells, when a lookup needs it, whether an entry's program is a script and
  // what runs it; without it, no program is one.
  explicit DesktopIndex(InterpreterReader readInterpreter)
      : readInterpreter(std::move(readInterpreter)) {}

  // Adds an installed entry; of two with one ID, the first added stays. An ID's entry implies a
  // file of that ID.
  void add(const InstalledEntry& entry);
  // Adds a file of this ID in a folder, whatever the file is; again for a file already added,
  // nothing. Before or after seal().
  void addEntryFile(std::string_view id, FolderNumber folder);
  // Ends the adding: the index is sorted and its storage shrunk to what it holds. Only a sealed
  // index answers and changes.
  void seal();

  // Removes a file of this ID from a folder; the ID's entry stays as it was until it is set.
  // With its last file goes the ID.
  void removeEntryFile(std::string_view id, FolderNumber folder);
  // Sets what an ID's files give: its installed entry (whose ID is id), or none (it is hidden,
  // of another Type, or no file of it is an entry). An ID without files takes none.
  void setEntry(std::string_view id, const InstalledEntry* entry);
  // Returns the folders that hold a file of this ID, as added.
  std::vector<FolderNumber> listEntryFiles(std::string_view id) const;
  // Returns the IDs that have a file in this folder.
  std::vector<std::string> listIdsIn(FolderNumber folder) const;
  // Returns how many entry files the index holds.
  std::size_t countEntryFiles() const { return records.size() + moreFiles.size(); }

  // Returns how many applications are installed.
  std::size_t size() const { return installedCount; }
  // Returns the bytes the index holds for its IDs, entries and their texts.
  std::size_t readHeldBytes() const {
    return records.capacity() * sizeof(Record) + moreFiles.capacity() * sizeof(MoreFile) +
           arena.capacity();
  }
  // Returns whether an application with this ID is installed.
  bool isInstalled(std::string_view id) const;
  // Returns whether some applications folder holds a file of this ID, whatever it is (hidden,
  // shadowed by an earlier one, of another Type, unreadable or malformed, over the size bound).
  bool hasEntryFile(std::string_view id) const;
  // Returns whether the ID's entry launches the process: its Exec or TryExec program (no script)
  // is the process's executable, or the interpreter of that program's "#!" line while the
  // process runs that program; and when the entry runs a script, the process's command line runs
  // the same script.
  bool doesLaunch(std::string_view id, const ProcessFacts& process) const;
  // Returns whether the ID's entry runs scripts with this executable: it is the interpreter of the
  // entry's "#!" program, or the entry's own program with a script to run. Such an executable runs
  // other scripts as well, which the entry does not launch.
  bool doesRunScriptsWith(std::string_view id, std::string_view executable) const;
  // Returns the ID of the one shown entry whose own program (no "#!" script) is the process's
  // executable, its script (if any) run by the process; nothing when there is none or several.
  std::optional<std::string_view> findOnlyLauncher(const ProcessFacts& process) const;

 private:
  // A text in the arena, by the offset of its first byte; it ends at a NUL. Offset 0 holds the
  // empty text.
  using Text = std::uint32_t;
  // Two texts stored one after the other ("first\0second\0"), by the offset of the first; 0
  // when both are empty. One offset for two that go together keeps a record at 16 bytes.
  using TextPair = std::uint32_t;
  // An ID that some entry file has, and its entry when it is installed.
  struct Record {
    Text id = 0;
    // The programs of Exec and TryExec.
    TextPair programs = 0;
    // The script and its real path.
    TextPair script = 0;
    // One folder holding a file of the ID; the others are among moreFiles.
    FolderNumber folder = kNoFolder;
    bool isInstalled : 1 = false;
    bool isShown : 1 = true;
    // The script's real path is the script as written (an absolute path without links): it is
    // stored once, as the pair's first text.
    bool isScriptItsPath : 1 = false;
  };
  static_assert(sizeof(Record) == 16);
  // A further file of an ID, in another folder.
  struct MoreFile {
    Text id = 0;
    FolderNumber folder = kNoFolder;
  };

  // Stores a text at the arena's end.
  Text append(std::string_view text);
  // Stores two texts once while the index is built (programs repeat from entry to entry), at
  // the arena's end once it is sealed.
  TextPair store(std::string_view first, std::string_view second);
  // Stores the texts of an installed entry in its record.
  void storeTexts(Record& record, const InstalledEntry& entry);
  std::string_view read(Text text) const { return arena.data() + text; }
  // Returns the first or the second text of a pair; 0 for an empty one.
  Text readFirst(TextPair pair) const { return pair != 0 && arena[pair] != '\0' ? pair : 0; }
  Text readSecond(TextPair pair) const;
  // Returns both texts of a pair with the NUL between them.
  std::string_view readBoth(TextPair pair) const;
  const Record* find(std::string_view id) const;
  // Returns where the first record of an ID is, or would be; and where the one after its last.
  std::size_t findFirst(std::string_view id) const;
  std::size_t findAfterLast(std::string_view id) const;
  // Returns where the further files of an ID lie among moreFiles: from the first to the last.
  std::pair<std::size_t, std::size_t> findMoreFiles(Text id) const;
  Record* find(std::string_view id);
  // Returns the installed entry of an ID.
  const Record* findInstalled(std::string_view id) const;
  // Returns the interpreter of a program, read once.
  std::string_view readInterpreterOf(Text program) const;
  // Returns whether the entry's script, if it has one, is what the process runs.
  bool isScriptRun(const Record& entry, const ProcessFacts& process) const;
  // Notes the texts of a record as no longer used.
  void discardTexts(const Record& record);
  // Stores the texts anew without what is no longer used, when that is much.
  void compactWhenWasteful();
  // What changes leave behind: the interpreters read may no longer be those of any entry.
  void forgetInterpreters() { interpreters.clear(); }

  std::vector<char> arena = std::vector<char>(1, '\0');
  // In ID order; before sealed, an ID's as added, several of one ID maybe.
  std::vector<Record> records;
  // Sorted by ID once sealed, then as added.
  std::vector<MoreFile> moreFiles;
  std::size_t installedCount = 0;
  // Bytes of the arena no record uses any more (at most: a text may be shared).
  std::size_t discardedBytes = 0;
  InterpreterReader readInterpreter;
  // The interpreters read so far, by program.
  mutable std::unordered_map<Text, std::string> interpreters;
  // While entries are added: the pairs stored so far. Dropped when sealed.
  std::unordered_map<std::string, TextPair> storedTexts;
  bool isSealed = false;
};

}  // namespace aim::naming
