#include "audio/naming/desktop_entry.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "frame/unicode.h"

namespace aim::naming {
namespace {

// What an entry is, and what it launches, is what its launcher reads: GLib's key file reader
// (glib/gkeyfile.c) and GIO's desktop entries (gio/gdesktopappinfo.c) on GNOME and for every
// program that launches through GIO. Where the Desktop Entry Specification and GLib differ, this
// reader follows GLib, and cites the function that applies the rule:
// - a key may hold any character but '=', '[' and ']', spaces inside it too ("X-Foo_Bar",
//   "Try Exec"), and a locale any letter or digit;
// - a group may appear twice, its keys merged, and of a key written twice the last value counts;
// - string values keep control characters, and an unknown escape as written ("\q");
// - booleans are "true" and "1" (blanks after them ignored); anything else is false;
// - only the values read must be UTF-8: a comment or a translation that is not leaves the file
//   an entry;
// - Exec is split as a shell splits words: single quotes, backslashes outside quotes and
//   characters the Desktop Entry Specification reserves are all taken.
// GLib is also stricter than that specification in places, and so is this reader: a byte order
// mark, blanks after a value ("Type=Application "), or a first group other than [Desktop Entry]
// make no application.
// Where this reader and its user (desktop_reader.cpp) do not follow GLib, and why:
// - GLib loads no application from an entry of another Type, nor from one whose Exec does not
//   split or whose TryExec or Exec program is not on PATH (g_desktop_app_info_load_from_keyfile()),
//   and g_desktop_app_info_new() then takes the ID's file in the next folder. Here the first file
//   that reads as an entry decides its ID (installed or not, launching nothing when its Exec does
//   not split): GLib's own list of all applications lets such a file hide the ID all the same
//   (desktop_file_dir_app_name_is_masked()), and that is what menus show; a broken override of
//   the user's must not hand the ID to whoever declares it; and PATH is the launcher's, which the
//   monitor's may not be.
// - Of two files of one ID in one folder ("a-b.desktop", "a/b.desktop"), GLib takes whichever
//   its listing gives last; here the first in name order, the same each time.
// - GLib expands %i, %c and %k into the entry's icon, name and file; here, as every field code,
//   they mark where the launcher's words may stand: program and script come before them.

// GLib's g_ascii_isspace(): space, tab, newline, form feed, carriage return; not vertical tab.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// g_ascii_iscntrl().
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// g_key_file_line_is_group(): '[', a ']' later, then only blanks. Stray UTF-8 continuation bytes
// after the ']' or a blank are stepped over (it moves by g_utf8_find_next_char()).
bool isGroupLine(const char* begin, const char* end) {
  if (*begin != '[') return false;
  const auto* i =
      static_cast<const char*>(std::memchr(begin + 1, ']', std::size_t(end - begin - 1)));
  if (i == nullptr) return false;
  for (++i; i != end && isContinuationByte(*i);) ++i;
  while (i != end && (*i == ' ' || *i == '\t')) {
    for (++i; i != end && isContinuationByte(*i);) ++i;
  }
  return i == end;
}

// g_key_file_is_group_name(): not empty, and no bracket or control character.
bool isGroupName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == '[' || c == ']' || isControl(c)) return false;
  }
  return true;
}

// g_unichar_isalnum(): a letter or a number of any script.
bool isLetterOrDigit(utf8proc_int32_t codePoint) {
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Returns the length of the locale character at begin (g_key_file_is_key_name(): a letter or
// digit, '-', '_', '.' or '@'), 0 when there is none.
std::size_t readLocaleCharacter(const char* begin, const char* end) {
  const auto c = static_cast<unsigned char>(*begin);
  if (c < 0x80) {
    const bool isAscii = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '@';
    return isAscii ? 1 : 0;
  }
  utf8proc_int32_t codePoint = 0;
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(begin),
                                                   utf8proc_ssize_t(end - begin), &codePoint);
  return length > 0 && isLetterOrDigit(codePoint) ? std::size_t(length) : 0;
}

// g_key_file_is_key_name(): a name up to a '[' or the end (not empty, no ']', no space at either
// end: "we accept a little more than the desktop entry spec says"), then an optional "[locale]".
bool isKeyName(const char* begin, const char* end) {
  const char* i = begin;
  while (i != end && *i != '[' && *i != ']') ++i;
  if (i == begin || *begin == ' ' || i[-1] == ' ') return false;
  if (i != end && *i == '[') {
    for (++i; i != end;) {
      const std::size_t length = readLocaleCharacter(i, end);
      if (length == 0) break;
      i += length;
    }
    if (i == end || *i != ']') return false;
    ++i;
  }
  return i == end;
}

bool isSameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a string value as g_key_file_get_string() gives it: absent (empty here) when it is no
// UTF-8; escapes undone by g_key_file_parse_value_as_string(): the five the Desktop Entry
// Specification names, any other kept as written, a backslash at the very end dropped.
std::string readString(std::string_view value) {
  if (!isValidUtf8(value)) return {};
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Up to the next backslash at once: an Exec may hold a quarter of a megabyte.
    const std::size_t escape = std::min(value.find('\\', i), value.size());
    text.append(value.data() + i, escape - i);
    i = escape;
    if (i == value.size() || ++i == value.size()) break;
    switch (value[i]) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        text += '\\';
        text += value[i];
    }
  }
  return text;
}

// g_key_file_parse_value_as_boolean(): "true" or "1", blanks after it ignored. Anything else is
// false, as g_key_file_get_boolean() gives it.
bool readBoolean(std::string_view value) {
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  return value == "true" || value == "1";
}

// The [Desktop Entry] keys naming reads, and Encoding, which GLib checks in the first group.
enum Key : int { kType, kExec, kTryExec, kPath, kHidden, kNoDisplay, kKeyCount, kEncoding };

// Returns which of them a key is, -1 for any other: every line of every entry asks, and most
// are translations of keys naming does not read.
int findKey(const char* begin, const char* end) {
  const auto is = [&](std::string_view name) {
    return std::memcmp(begin, name.data(), name.size()) == 0;
  };
  switch (end - begin) {
    case 4:
      return is("Type") ? kType : is("Exec") ? kExec : is("Path") ? kPath : -1;
    case 6:
      return is("Hidden") ? kHidden : -1;
    case 7:
      return is("TryExec") ? kTryExec : -1;
    case 8:
      return is("Encoding") ? kEncoding : -1;
    case 9:
      return is("NoDisplay") ? kNoDisplay : -1;
    default:
      return -1;
  }
}

constexpr std::string_view kDesktopEntryGroup = "Desktop Entry";

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  // g_key_file_load_from_fd(): "File is empty".
  if (text.empty()) return std::nullopt;
  // GLib reads each line as a C string: a NUL byte ends it. Looked for once, as files have none.
  const bool hasNul = std::memchr(text.data(), '\0', text.size()) != nullptr;
  bool hasGroup = false;
  bool isInEntryGroup = false;
  std::string_view values[kKeyCount];
  const char* const end = text.data() + text.size();
  for (const char* next = text.data(); next != end;) {
    const auto* newline =
        static_cast<const char*>(std::memchr(next, '\n', std::size_t(end - next)));
    const char* first = next;
    const char* whole = newline != nullptr ? newline : end;
    next = newline != nullptr ? newline + 1 : end;
    // g_key_file_parse_data() drops one CR before a newline; g_key_file_parse_line() skips the
    // blanks a line starts with.
    if (newline != nullptr && whole != first && whole[-1] == '\r') --whole;
    while (first != whole && isSpace(*first)) ++first;
    const char* last = whole;
    if (hasNul) {
      const auto* nul =
          static_cast<const char*>(std::memchr(first, '\0', std::size_t(whole - first)));
      if (nul != nullptr) last = nul;
    }
    // g_key_file_line_is_comment().
    if (first == last || *first == '#') continue;

    if (isGroupLine(first, last)) {
      // g_key_file_parse_group(): the name ends at the line's last ']', past any NUL.
      std::string_view name(first + 1, std::size_t(whole - first - 1));
      name = name.substr(0, name.rfind(']'));
      if (hasNul) name = name.substr(0, name.find('\0'));
      if (!isGroupName(name)) return std::nullopt;
      // g_desktop_app_info_load_from_keyfile(): the first group must be [Desktop Entry]
      // (g_key_file_get_start_group()); g_key_file_add_group(): a group written again continues
      // the first.
      isInEntryGroup = name == kDesktopEntryGroup;
      if (!hasGroup && !isInEntryGroup) return std::nullopt;
      hasGroup = true;
      continue;
    }

    // g_key_file_line_is_key_value_pair(): an '=' that is not the first character. Then
    // g_key_file_parse_key_value_pair(): in a group, the key trimmed of blanks after it, the
    // value of blanks before it (blanks after it are part of it).
    const auto* equals =
        static_cast<const char*>(std::memchr(first, '=', std::size_t(last - first)));
    if (equals == nullptr || equals == first || !hasGroup) return std::nullopt;
    const char* keyEnd = equals;
    while (isSpace(keyEnd[-1])) --keyEnd;
    if (!isKeyName(first, keyEnd)) return std::nullopt;
    // Of a key written twice, the last value counts (g_key_file_add_key_value_pair()).
    if (!isInEntryGroup) continue;
    const int key = findKey(first, keyEnd);
    if (key < 0) continue;
    const char* value = equals + 1;
    while (value != last && isSpace(*value)) ++value;
    const std::string_view written(value, std::size_t(last - value));
    // g_key_file_parse_key_value_pair(): the first group's Encoding must be UTF-8.
    if (key == kEncoding) {
      if (!isSameIgnoringAsciiCase(written, "UTF-8")) return std::nullopt;
      continue;
    }
    values[key] = written;
  }
  if (!hasGroup) return std::nullopt;
  return DesktopEntry{.type = readString(values[kType]),
                      .exec = readString(values[kExec]),
                      .tryExec = readString(values[kTryExec]),
                      .path = readString(values[kPath]),
                      .isHidden = readBoolean(values[kHidden]),
                      .isNoDisplay = readBoolean(values[kNoDisplay])};
}

namespace {

// The field codes a launcher fills (expand_macro() in gio/gdesktopappinfo.c): the files or URLs
// it passes, and the entry's icon, name and location.
bool isFilledFieldCode(char c) {
  return c != '\0' && std::string_view("fFuUdDnNick").find(c) != std::string_view::npos;
}

// Returns the next character of the line, -1 at its end. GLib expands field codes before it
// splits the line (expand_application_parameters()): "%%" is '%', a code and the character after
// '%' expand to nothing (as for a launch without files: %f and %u give a file's path only when
// there is one), a '%' at the very end stays.
int readCharacter(ExecCursor& cursor) {
  for (;;) {
    if (cursor.rest.empty()) return -1;
    const char c = cursor.rest.front();
    if (cursor.expandsFieldCodes && c == '%' && cursor.rest.size() > 1) {
      const char code = cursor.rest[1];
      cursor.rest.remove_prefix(2);
      if (code == '%') return '%';
      if (isFilledFieldCode(code)) cursor.hasFieldCode = true;
      continue;
    }
    cursor.rest.remove_prefix(1);
    return static_cast<unsigned char>(c);
  }
}

// Takes a character into the word being read, when one is.
void append(ExecWord* word, int c) {
  if (word != nullptr) word->text += static_cast<char>(c);
}

// The characters that mean nothing to the split but themselves, outside quotes: runs of them
// are taken at once. '#' and '%' are not among them: they may begin a comment or a field code.
struct PlainCharacters {
  bool isPlain[256] = {};
};

constexpr PlainCharacters makePlainCharacters() {
  PlainCharacters table;
  for (int c = 0; c < 256; ++c) {
    table.isPlain[c] = std::string_view(" \t\n'\"\\#%").find(char(c)) == std::string_view::npos;
  }
  return table;
}

constexpr PlainCharacters kPlain = makePlainCharacters();

bool isPlain(char c) { return kPlain.isPlain[static_cast<unsigned char>(c)]; }

bool isWordBreak(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// tokenize_command_line() in glib/gshell.c: a '#' starts a comment at the line's start or after
// a space or a newline (escaped or not), not after a tab.
bool startsComment(const ExecCursor& cursor, int c) {
  return c == '#' && (cursor.isAtStart || cursor.previous == ' ' || cursor.previous == '\n');
}

// Skips a comment, through the newline that ends it: a word it interrupts continues after it.
void skipComment(ExecCursor& cursor) {
  int c;
  do {
    c = readCharacter(cursor);
  } while (c >= 0 && c != '\n');
  cursor.previous = '\n';
}

// Marks the line broken; returns false for readExecWord to give.
bool breakLine(ExecCursor& cursor) {
  cursor.isBroken = true;
  return false;
}

}  // namespace

bool readExecWord(ExecCursor& cursor, ExecWord* word) {
  if (word != nullptr) {
    word->text.clear();
    word->hasFieldCode = false;
  }
  if (cursor.isBroken) return false;
  // Blanks and comments before the word.
  int c;
  for (;;) {
    c = readCharacter(cursor);
    if (c < 0) return false;
    if (startsComment(cursor, c)) {
      skipComment(cursor);
      cursor.isAtStart = false;
      continue;
    }
    cursor.isAtStart = false;
    if (!isWordBreak(c)) break;
    cursor.previous = char(c);
  }
  // The word, its quoting undone as g_shell_unquote() undoes it.
  for (; c >= 0 && !isWordBreak(c); c = readCharacter(cursor)) {
    if (isPlain(char(c))) {
      // c came straight from the line (an expanded "%%" is no plain character): it and the
      // plain characters after it go in at once.
      const char* run = cursor.rest.data() - 1;
      std::size_t size = 1;
      while (size <= cursor.rest.size() && isPlain(run[size])) ++size;
      if (word != nullptr) word->text.append(run, size);
      cursor.rest.remove_prefix(size - 1);
      cursor.previous = run[size - 1];
      continue;
    }
    if (startsComment(cursor, c)) {
      skipComment(cursor);
      continue;
    }
    if (c == '\'') {
      // Single quotes keep everything as written, up to the next one.
      while ((c = readCharacter(cursor)) != '\'') {
        if (c < 0) return breakLine(cursor);
        append(word, c);
      }
    } else if (c == '"') {
      // Double quotes: a backslash escapes '"', '\', '`', '$' and a newline, and is kept before
      // any other character.
      while ((c = readCharacter(cursor)) != '"') {
        if (c < 0) return breakLine(cursor);
        if (c == '\\') {
          c = readCharacter(cursor);
          if (c < 0) return breakLine(cursor);
          if (std::string_view("\"\\`$\n").find(char(c)) == std::string_view::npos) {
            append(word, '\\');
          }
        }
        append(word, c);
      }
    } else if (c == '\\') {
      // Outside quotes a backslash escapes any character; with a newline, both go.
      c = readCharacter(cursor);
      if (c < 0) return breakLine(cursor);
      if (c != '\n') append(word, c);
    } else {
      append(word, c);
    }
    cursor.previous = char(c);
  }
  if (c >= 0) cursor.previous = char(c);
  if (word != nullptr) word->hasFieldCode = cursor.hasFieldCode;
  return true;
}

namespace {

bool isEnv(std::string_view program) { return program == "env" || program.ends_with("/env"); }

// Where the words before a program stand: "env", its options and the NAME=value assignments it
// sets, as GNU env reads them; a program run through env again is followed. After -S, the words
// are taken as they come: a "#!" line has already been split at blanks.
struct EnvPrefix {
  bool isInEnv = false;
  bool hasOptions = true;
  // The word is the argument of -u or -C.
  bool isOptionArgument = false;
};

// Returns whether word is env's or one of its words, rather than the program.
bool isEnvWord(EnvPrefix& prefix, std::string_view word) {
  if (prefix.isOptionArgument) {
    prefix.isOptionArgument = false;
    return true;
  }
  if (prefix.isInEnv) {
    if (prefix.hasOptions && word == "--") {
      prefix.hasOptions = false;
      return true;
    }
    if (prefix.hasOptions && word.size() > 1 && word.front() == '-') {
      prefix.isOptionArgument =
          word == "-u" || word == "-C" || word == "--unset" || word == "--chdir";
      return true;
    }
    if (word.find('=') != std::string_view::npos) return true;
  }
  if (isEnv(word)) {
    prefix = {.isInEnv = true};
    return true;
  }
  return false;
}

// Returns whether the whole line splits: GLib loads no entry whose Exec does not
// (g_desktop_app_info_load_from_keyfile() calls g_shell_parse_argv() on it), and launches
// nothing from a line that does not once its field codes are expanded.
bool isSplit(ExecCursor cursor, bool hasWord) {
  while (readExecWord(cursor, nullptr)) hasWord = true;
  return hasWord && !cursor.isBroken;
}

}  // namespace

std::optional<LaunchTarget> findLaunchTarget(std::string_view exec) {
  // As written and expanded, a line without a '%' splits the same: it is split once.
  const bool hasPercent = exec.find('%') != std::string_view::npos;
  if (hasPercent && !isSplit({.rest = exec, .expandsFieldCodes = false}, false)) {
    return std::nullopt;
  }
  ExecCursor cursor{.rest = exec};
  ExecWord word;
  LaunchTarget target;
  EnvPrefix prefix;
  bool hasProgram = false;
  bool hasTooManyOptions = false;
  while (readExecWord(cursor, &word) && !word.hasFieldCode) {
    if (word.text.size() > kMostWordBytes) return std::nullopt;
    if (!hasProgram) {
      if (isEnvWord(prefix, word.text)) continue;
      target.program = std::move(word.text);
      hasProgram = true;
    } else if (word.text.starts_with('-')) {
      if (target.options.size() < kMostOptions) {
        target.options.push_back(std::move(word.text));
      } else {
        hasTooManyOptions = true;
      }
    } else {
      target.script = std::move(word.text);
      break;
    }
  }
  if (!hasProgram || !isSplit(cursor, true)) return std::nullopt;
  if (target.script.empty()) {
    target.options.clear();
  } else if (hasTooManyOptions) {
    return std::nullopt;
  }
  return target;
}

std::optional<std::string> findScriptInterpreter(std::string_view head) {
  if (!head.starts_with("#!")) return std::nullopt;
  std::string_view line = head.substr(2, head.find('\n') - 2);
  // The kernel takes the interpreter up to a blank and passes the rest as one argument, which env
  // splits only after -S: it is split at blanks here either way.
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  EnvPrefix prefix;
  bool isFirst = true;
  while (!line.empty()) {
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    if (end == 0) break;
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    if (isFirst && !word.starts_with('/')) return std::nullopt;
    isFirst = false;
    if (!isEnvWord(prefix, word)) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace aim::naming
