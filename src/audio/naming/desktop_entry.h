// Reads the text of desktop entries as GLib, the launcher of GNOME and of every program built on
// GIO, reads them: the keys of the [Desktop Entry] group that naming needs, the words of an Exec
// command line taken one at a time, and what that command launches. Pure functions over text,
// free of any file access.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aim::naming {

// The keys of an entry that naming reads, as GLib's key file reader gives them: string escapes
// undone, and a key that is absent, or whose value is no UTF-8, empty. A boolean is true for
// "true" or "1". Of a key written twice, the last value counts.
// Threading: a value; copy it freely.
struct DesktopEntry {
  std::string type;
  std::string exec;
  std::string tryExec;
  // The working folder the launcher runs the program in.
  std::string path;
  bool isHidden = false;
  bool isNoDisplay = false;

  bool operator==(const DesktopEntry&) const = default;
};

// Returns the [Desktop Entry] keys of a desktop entry file's text, or nothing when GLib would
// load no application from it: the text is empty, or has a line that is neither a comment, a
// group header nor a key=value pair, a key before any group, an invalid group or key name, an
// Encoding other than UTF-8 in its first group, or a first group other than [Desktop Entry].
// desktop_entry.cpp cites the rules beside the code that applies them.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// One argument of an Exec command line, its quoting undone.
// Threading: a value; copy it freely.
struct ExecWord {
  // The argument as the program receives it when launched without files.
  std::string text;
  // A field code (%f, %U, %i, ...) came before this word ended: the launcher's files, URLs, icon
  // or name may stand in it or before it.
  bool hasFieldCode = false;

  bool operator==(const ExecWord&) const = default;
};

// Where the reading of an Exec value stands.
// Threading: a value; one reading at a time.
struct ExecCursor {
  // What is left to read.
  std::string_view rest;
  // Whether field codes are expanded first, as GLib launches the command (expanded to nothing:
  // a launch without files), or taken as plain text, as GLib checks the value as it loads it.
  bool expandsFieldCodes = true;
  // The character read last, or none at the start: a '#' starts a comment only after a space or
  // a newline.
  char previous = '\0';
  bool isAtStart = true;
  bool hasFieldCode = false;
  // A quote or a backslash was left open: GLib splits no word of such a line.
  bool isBroken = false;
};

// Reads the next word of the value into word (or skips it when word is null), as GLib's
// g_shell_parse_argv() splits a command line; returns false at the end or when the line turns
// out broken (cursor.isBroken). Linear in what it reads.
bool readExecWord(ExecCursor& cursor, ExecWord* word);

// What a command line launches, as naming compares it with a process.
// Threading: a value; copy it freely.
struct LaunchTarget {
  // The program as written: a bare name or a path.
  std::string program;
  // The first word after the program, before any field code, that is no option ("-..."): the
  // script an interpreter runs (or the program's first operand). Empty when there is none.
  std::string script;
  // The words between the program and its script, as written; empty when the script directly
  // follows the program, or there is no script.
  std::vector<std::string> options;

  bool operator==(const LaunchTarget&) const = default;
};

// The most options read before a script: real command lines have a handful. A line with more
// before its script launches nothing that naming can compare.
inline constexpr std::size_t kMostOptions = 64;
// The longest program, option or script taken: no path is longer (PATH_MAX), and no more of a
// process's command line is read. A line with a longer one launches nothing naming can compare.
inline constexpr std::size_t kMostWordBytes = 4096;

// Returns what an Exec value (its string escapes undone) launches: the program after "env" with
// its options and NAME=value assignments when it starts with it, its options and its script;
// nothing when the value does not split (GLib loads no entry whose value does not split, and
// launches nothing from a line that does not split once its field codes are expanded), or no
// program comes before the first field code. Words are taken one at a time and kept no further
// than the script; the rest of the line is only checked.
std::optional<LaunchTarget> findLaunchTarget(std::string_view exec);

// Returns the interpreter that the "#!" line at the head of a program file names: its path, or
// with "#!/usr/bin/env python3" the program env runs as written ("python3", to be found on PATH).
// Nothing when the head has no "#!" line, or names a relative interpreter or none.
std::optional<std::string> findScriptInterpreter(std::string_view head);

}  // namespace aim::naming
