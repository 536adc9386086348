// The applications installed on the system, as the naming rule needs them: each desktop entry's
// ID and what it launches, with its programs already found on the system. Free of any file
// access: the reader of the entries (desktop_reader.h) fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/naming/process_facts.h"

namespace aim::naming {

// A program an entry launches, as found on this system.
struct LaunchedProgram {
  // Its real path (found through PATH when the entry names it bare, symlinks followed); empty when
  // it is not found.
  std::string path;
  // When the program is a script with a "#!" line: the real path of its interpreter (through
  // "env" when the line runs one); empty otherwise.
  std::string interpreter;
};

// An installed application's entry, as the naming rule reads it.
struct InstalledEntry {
  std::string id;
  // Neither NoDisplay nor Hidden: an entry that menus show.
  bool isShown = true;
  // The programs of Exec and TryExec (after any "env" and its assignments).
  LaunchedProgram exec;
  LaunchedProgram tryExec;
  // The first word of Exec after its program that is no option ("-...") and no field code
  // ("%u"), before any field code: the script an interpreter runs, as written (empty when none),
  // and its real path when it names a file.
  std::string script;
  std::string scriptPath;
};

// The installed entries, one per ID, kept compact: one text arena and a few offsets each.
// Threading: built by one thread; once sealed, any thread may read it.
class DesktopIndex {
 public:
  // Adds an entry; of two with one ID, the first added stays. Before seal() only.
  void add(const InstalledEntry& entry);
  // Ends the adding: the index is sorted and its storage shrunk to what it holds. Only a sealed
  // index answers.
  void seal();

  std::size_t size() const { return entries.size(); }
  // Returns whether an application with this ID is installed.
  bool isInstalled(std::string_view id) const;
  // Returns whether the ID's entry launches the process: its Exec or TryExec program is the
  // process's executable, or the interpreter of that program's "#!" line while the process runs
  // that program; and when the entry runs a script, the process's command line runs the same
  // script.
  bool doesLaunch(std::string_view id, const ProcessFacts& process) const;
  // Returns whether the ID's entry runs scripts with this executable: it is the interpreter of the
  // entry's "#!" program, or the entry's own program with a script to run. Such an executable runs
  // other scripts as well, which the entry does not launch.
  bool doesRunScriptsWith(std::string_view id, std::string_view executable) const;
  // Returns the ID of the one shown entry whose own program (no "#!" script) is the process's
  // executable, its script (if any) run by the process; nothing when there is none or several.
  std::optional<std::string_view> findOnlyLauncher(const ProcessFacts& process) const;

 private:
  // A text in the arena: its offset and size.
  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    Text id;
    Text exec;
    Text execInterpreter;
    Text tryExec;
    Text tryExecInterpreter;
    Text script;
    Text scriptPath;
    bool isShown = true;
  };

  Text store(std::string_view text);
  std::string_view read(Text text) const { return {arena.data() + text.offset, text.size}; }
  const Entry* find(std::string_view id) const;
  // Returns whether the entry's script, if it has one, is what the process runs.
  bool isScriptRun(const Entry& entry, const ProcessFacts& process) const;

  std::string arena;
  std::vector<Entry> entries;
  // While entries are added: the texts stored so far, and the IDs added. Dropped when sealed.
  struct Building {
    std::unordered_map<std::string, Text> texts;
    std::unordered_set<std::string> ids;
  } building;
  bool isSealed = false;
};

}  // namespace aim::naming
