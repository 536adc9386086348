// Finds the programs that desktop entries launch as a launcher finds them: a bare name in the
// folders of the search path (PATH) as execvp() looks for it, symlinks followed to the real file,
// a script's file, and the interpreter that a program's "#!" line names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/naming/desktop_folders.h"

namespace aim::naming {

// Where bare programs are looked for, and what one reading has found so far: each program, and
// each folder's real path, is looked up once per reading.
// Threading: one thread.
struct ProgramSearch {
  // searchPath is PATH's value ("/bin:/usr/bin", as execvp has it, when it names no folder).
  // With listsFolders, each folder of the search path is listed once, the first time a program
  // is looked for: a reading of many entries then tries only the names a folder holds. Without
  // it, each name is tried in each folder (a reading of one entry).
  ProgramSearch(std::string_view searchPath, bool listsFolders);

  std::vector<std::string> folders;
  bool listsFolders;
  std::unordered_map<std::string, std::string> programs;
  std::unordered_map<std::string, std::string> realFolders;
  // The names in each folder of the search path; none for a folder that could not be listed.
  std::unordered_map<std::string, std::optional<FolderNames>> folderNames;
  // A call failed for want of memory or descriptors: what it looked for may be there.
  bool hasFailed = false;
};

// Returns the real path of a program as found on this system (written bare, or as an absolute
// path; a relative path with a slash depends on the launcher's working folder, unknown here);
// empty when it is not found, or is no file that someone may execute.
const std::string& findProgram(ProgramSearch& search, const std::string& program);

// Returns the real path of the file a script names: absolute, or relative to the entry's working
// folder when that is absolute. Empty when it names no file.
std::string findScriptPath(ProgramSearch& search, const std::string& script,
                           std::string_view workingFolder);

// Returns the real path of the interpreter that a program's "#!" line names, found on the search
// path when bare; empty when the program is no script, or its interpreter is not found. A program
// is opened only when it is a regular file that someone may execute: opening some devices does
// something.
std::string readProgramInterpreter(const std::string& program, std::string_view searchPath);

}  // namespace aim::naming
