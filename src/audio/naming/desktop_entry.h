// Reads the text of desktop entries in freedesktop.org's desktop entry format: the keys of the
// [Desktop Entry] group that naming needs, the words of an Exec command line, and what that command
// launches. Pure functions over text, free of any file access.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace aim::naming {

// The keys of an entry that naming reads, string escapes undone. A key that is absent, or whose
// value breaks its type's rules (an unknown escape, a control character, a boolean other than
// "true" or "false"), is empty or false: it launches nothing and hides nothing.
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

// Returns the [Desktop Entry] keys of a desktop entry file's text, or nothing when the text is not
// one: it holds a NUL byte or is not UTF-8 outside its comments (a binary file), has no
// [Desktop Entry] group, has a group twice, has a line that is neither a comment, a group header
// nor a key=value pair, a key before any group, a key name outside [A-Za-z0-9-] (with an optional
// [locale]), or one of the keys above twice in its group. Where the standard leaves room, see the
// choices at the top of desktop_entry.cpp.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// One argument of an Exec command line, its quoting undone.
// Threading: a value; copy it freely.
struct ExecWord {
  // The argument with "%%" made "%". A field code ("%u", "--file=%f") stays as written: a launcher
  // replaces it with files, URLs or nothing.
  std::string text;
  bool hasFieldCode = false;

  bool operator==(const ExecWord&) const = default;
};

// Returns the words of an Exec value whose string escapes are already undone, or nothing when the
// value is no command line by the standard's rules: no word at all; an unterminated quote; a
// quote that does not span its whole argument; an unquoted reserved character (tab, newline and
// the characters of "'\><~|&;$*?#`() ); inside quotes, a backslash before anything but one of
// "`$\, or a ` or $ unescaped; a field code inside quotes, one the standard does not list, or
// %F or %U that is not an argument of its own; more than one of %f %F %u %U; a "%" that begins
// no field code; a program holding "=". Single quotes, backslashes outside quotes and the other
// shell habits of real files are refused as the standard has it: such an entry launches nothing
// that naming can compare.
std::optional<std::vector<ExecWord>> splitExec(std::string_view exec);

// What a command line launches, as naming compares it with a process.
// Threading: a value; copy it freely.
struct LaunchTarget {
  // The program as written: a bare name or a path.
  std::string program;
  // The first word after the program, before any word holding a field code, that is no option
  // ("-...") and no field code: the script an interpreter runs (or the program's first operand).
  // Empty when there is none.
  std::string script;

  bool operator==(const LaunchTarget&) const = default;
};

// Returns the program that Exec's words run, after "env" with its options and NAME=value
// assignments when they start with it, and the script after it; nothing when no program comes
// before the first word that holds a field code.
std::optional<LaunchTarget> findLaunchTarget(std::span<const ExecWord> words);

// Returns the interpreter that the "#!" line at the head of a program file names: its path, or
// with "#!/usr/bin/env python3" the program env runs as written ("python3", to be found on PATH).
// Nothing when the head has no "#!" line, or names a relative interpreter or none.
std::optional<std::string> findScriptInterpreter(std::string_view head);

}  // namespace aim::naming
