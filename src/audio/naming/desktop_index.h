// The applications installed on the system, as the naming rule needs them: each desktop entry's
// ID and what it launches, with its programs already found on the system. Free of any file
// access but the one its owner hands it: the interpreter of a script, read only for the entries a
// lookup concerns. The reader of the entries (desktop_reader.h) fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The installed entries, one per ID, kept compact: one text arena and a few offsets each.
// Threading: built by one thread; once sealed, one thread at a time may read it (it remembers the
// interpreters it reads).
class DesktopIndex {
 public:
  DesktopIndex() = default;
  // readInterpreter tells, when a lookup needs it, whether an entry's program is a script and
  // what runs it; without it, no program is one.
  explicit DesktopIndex(InterpreterReader readInterpreter)
      : readInterpreter(std::move(readInterpreter)) {}

  // Adds an entry, whose ID then has an entry file; of two with one ID, the first added stays.
  // Before seal() only.
  void add(const InstalledEntry& entry);
  // Notes that an applications folder holds a file of this ID, whatever it holds. Before seal()
  // only.
  void addEntryFile(std::string_view id);
  // Ends the adding: the index is sorted and its storage shrunk to what it holds. Only a sealed
  // index answers.
  void seal();

  std::size_t size() const { return entries.size(); }
  // Returns the bytes the index holds for its entries and their texts.
  std::size_t readHeldBytes() const {
    return entries.capacity() * sizeof(Entry) + entryFiles.capacity() * sizeof(Text) +
           arena.capacity();
  }
  // Returns whether an application with this ID is installed.
  bool isInstalled(std::string_view id) const;
  // Returns whether some applications folder holds a file of this ID: hidden, shadowed by an
  // earlier one, of another type or no entry at all, it still keeps the ID from whoever claims it
  // unconfirmed.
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
  struct Entry {
    Text id = 0;
    Text exec = 0;
    Text tryExec = 0;
    Text script = 0;
    Text scriptPath = 0;
    bool isShown = true;
  };

  Text store(std::string_view text);
  std::string_view read(Text text) const { return arena.data() + text; }
  const Entry* find(std::string_view id) const;
  // Returns the interpreter of a program, read once.
  std::string_view readInterpreterOf(Text program) const;
  // Returns whether the entry's script, if it has one, is what the process runs.
  bool isScriptRun(const Entry& entry, const ProcessFacts& process) const;

  std::string arena = std::string(1, '\0');
  std::vector<Entry> entries;
  // The IDs of every entry file, sorted once sealed.
  std::vector<Text> entryFiles;
  InterpreterReader readInterpreter;
  // The interpreters read so far, by program.
  mutable std::unordered_map<Text, std::string> interpreters;
  // While entries are added: the texts stored so far, and the IDs added. Dropped when sealed.
  struct Building {
    std::unordered_map<std::string, Text> texts;
    std::unordered_set<std::string> ids;
  } building;
  bool isSealed = false;
};

}  // namespace aim::naming
