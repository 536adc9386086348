#include "audio/naming/desktop_entry.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "frame/unicode.h"

namespace aim::naming {
namespace {

// Where the standard is strict, so is this reader; it is lenient only where real files written
// by hand or by other tools need it, and says so below. Lenient:
// - around each line, spaces and tabs are dropped, and a CR before the LF (files saved on other
//   systems): a line that holds only them is blank, and "  # x" is a comment;
// - a UTF-8 byte order mark at the very start is skipped;
// - comment lines need not be UTF-8: the standard leaves them uninterpreted;
// - [Desktop Entry] need not be the first group (the standard says "should");
// - values of type string may hold any UTF-8, not only ASCII: Exec and Path name files, which
//   users name in their own language.
// Strict: every other line is a group header or key=value pair; keys hold only [A-Za-z0-9-] and
// an optional [locale]; a group or one of our keys appears once; string escapes are the five the
// standard lists; booleans are "true" or "false".

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(const char* begin, const char* end) {
  while (begin != end && isBlank(*begin)) ++begin;
  while (end != begin && (isBlank(end[-1]) || end[-1] == '\r')) --end;
  return {begin, std::size_t(end - begin)};
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The characters of key names, and of locales as the standard writes them
// (lang_COUNTRY.ENCODING@MODIFIER), as tables: every line of every entry is scanned with them.
struct CharacterClasses {
  bool isKey[256] = {};
  bool isLocale[256] = {};
};

constexpr CharacterClasses makeCharacterClasses() {
  CharacterClasses classes;
  for (int c = 0; c < 256; ++c) {
    classes.isKey[c] =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    classes.isLocale[c] = classes.isKey[c] || c == '_' || c == '.' || c == '@';
  }
  return classes;
}

constexpr CharacterClasses kCharacters = makeCharacterClasses();

bool isKeyCharacter(char c) { return kCharacters.isKey[static_cast<unsigned char>(c)]; }
bool isLocaleCharacter(char c) { return kCharacters.isLocale[static_cast<unsigned char>(c)]; }

// A key=value line, read in one pass: most of an entry's lines are translations of keys that
// naming does not read, and each is checked all the same.
struct KeyLine {
  std::string_view name;
  bool isLocalized = false;
  std::string_view value;
};

// Reads a line's key (without its [locale]) and value into key; returns false when it is no
// key=value line. Filled in place: copying a returned optional cost a third of the parsing.
bool readKeyLine(std::string_view line, KeyLine& key) {
  const std::size_t size = line.size();
  std::size_t i = 0;
  while (i < size && isKeyCharacter(line[i])) ++i;
  if (i == 0) return false;
  key.name = {line.data(), i};
  key.isLocalized = i < size && line[i] == '[';
  if (key.isLocalized) {
    const std::size_t localeStart = ++i;
    while (i < size && isLocaleCharacter(line[i])) ++i;
    if (i == localeStart || i == size || line[i] != ']') return false;
    ++i;
  }
  while (i < size && isBlank(line[i])) ++i;
  if (i == size || line[i] != '=') return false;
  // The line's end is trimmed already.
  for (++i; i < size && isBlank(line[i]);) ++i;
  key.value = {line.data() + i, size - i};
  return true;
}

bool isGroupName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == '[' || c == ']' || isControl(c)) return false;
  }
  return true;
}

// Returns a value of type string with its escapes undone; nothing when it breaks the type's rules.
std::optional<std::string> unescapeString(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (isControl(c)) return std::nullopt;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == value.size()) return std::nullopt;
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
        return std::nullopt;
    }
  }
  return text;
}

// The [Desktop Entry] keys naming reads, each at most once.
enum Key : unsigned { kType, kExec, kTryExec, kPath, kHidden, kNoDisplay, kKeyCount };
constexpr std::string_view kKeyNames[kKeyCount] = {"Type", "Exec",   "TryExec",
                                                   "Path", "Hidden", "NoDisplay"};

bool readBoolean(std::string_view value) { return value == "true"; }

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  // One check of the whole text first: only where it fails (comments may hold other encodings)
  // is each line checked on its own.
  const bool isUtf8 = isValidUtf8(text);
  enum class Group { none, desktopEntry, other } group = Group::none;
  std::vector<std::string_view> groups;
  std::string_view values[kKeyCount];
  bool isSet[kKeyCount] = {};
  KeyLine keyLine;
  const char* const end = text.data() + text.size();
  for (const char* next = text.data(); next != end;) {
    const auto* newline = static_cast<const char*>(std::memchr(next, '\n', end - next));
    const std::string_view line = trim(next, newline != nullptr ? newline : end);
    next = newline != nullptr ? newline + 1 : end;
    if (line.empty() || line.front() == '#') continue;
    if (!isUtf8 && !isValidUtf8(line)) return std::nullopt;

    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      const std::string_view name(line.data() + 1, line.size() - 2);
      if (!isGroupName(name)) return std::nullopt;
      groups.push_back(name);
      group = name == "Desktop Entry" ? Group::desktopEntry : Group::other;
      continue;
    }

    if (group == Group::none || !readKeyLine(line, keyLine)) return std::nullopt;
    // A localized key (Exec[de]) is another key: none of ours is localized.
    if (group != Group::desktopEntry || keyLine.isLocalized) continue;
    for (unsigned ours = 0; ours < kKeyCount; ++ours) {
      if (keyLine.name != kKeyNames[ours]) continue;
      if (isSet[ours]) return std::nullopt;
      isSet[ours] = true;
      values[ours] = keyLine.value;
    }
  }
  // Sorted to find a group twice in linear-logarithmic time, whatever a file holds.
  std::sort(groups.begin(), groups.end());
  if (std::adjacent_find(groups.begin(), groups.end()) != groups.end() ||
      !std::binary_search(groups.begin(), groups.end(), "Desktop Entry")) {
    return std::nullopt;
  }

  const auto readString = [&](Key which) { return unescapeString(values[which]).value_or(""); };
  return DesktopEntry{.type = readString(kType),
                      .exec = readString(kExec),
                      .tryExec = readString(kTryExec),
                      .path = readString(kPath),
                      .isHidden = readBoolean(values[kHidden]),
                      .isNoDisplay = readBoolean(values[kNoDisplay])};
}

namespace {

// The characters that an argument may hold only inside quotes.
bool isReserved(char c) {
  return std::string_view("\t\n\"'\\><~|&;$*?#`()").find(c) != std::string_view::npos;
}

// Inside quotes, what a backslash escapes.
bool isQuotedEscape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// The field codes the standard lists, the deprecated ones (d D n N v m) included.
bool isFieldCode(char c) {
  return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos;
}

// The field codes that stand for the files or URLs a launcher passes; at most one per line.
bool isFileCode(char c) { return c == 'f' || c == 'F' || c == 'u' || c == 'U'; }

}  // namespace

std::optional<std::vector<ExecWord>> splitExec(std::string_view exec) {
  std::vector<ExecWord> words;
  int fileCodes = 0;
  std::size_t i = 0;
  const std::size_t size = exec.size();
  for (;;) {
    // The standard separates arguments by one space; runs of them are read as one, as real files
    // have them ("foo  %U", a space at the end).
    while (i < size && exec[i] == ' ') ++i;
    if (i == size) break;
    ExecWord word;
    if (exec[i] == '"') {
      for (++i;; ++i) {
        if (i == size) return std::nullopt;
        const char c = exec[i];
        if (c == '"') break;
        if (c == '\\') {
          if (i + 1 == size || !isQuotedEscape(exec[i + 1])) return std::nullopt;
          word.text += exec[++i];
        } else if (c == '`' || c == '$') {
          return std::nullopt;
        } else if (c == '%') {
          // Only a literal percent: field codes must not be used inside quotes.
          if (i + 1 == size || exec[i + 1] != '%') return std::nullopt;
          word.text += exec[++i];
        } else {
          word.text += c;
        }
      }
      ++i;
      if (i < size && exec[i] != ' ') return std::nullopt;
    } else {
      const std::size_t start = i;
      for (; i < size && exec[i] != ' '; ++i) {
        const char c = exec[i];
        if (isReserved(c)) return std::nullopt;
        if (c != '%') {
          word.text += c;
          continue;
        }
        if (i + 1 == size) return std::nullopt;
        const char code = exec[++i];
        if (code == '%') {
          word.text += '%';
          continue;
        }
        if (!isFieldCode(code)) return std::nullopt;
        if ((code == 'F' || code == 'U') &&
            (i != start + 1 || (i + 1 < size && exec[i + 1] != ' '))) {
          return std::nullopt;
        }
        if (isFileCode(code) && ++fileCodes > 1) return std::nullopt;
        word.text += '%';
        word.text += code;
        word.hasFieldCode = true;
      }
    }
    words.push_back(std::move(word));
  }
  if (words.empty() || words.front().text.find('=') != std::string::npos) return std::nullopt;
  return words;
}

namespace {

bool isEnv(std::string_view program) { return program == "env" || program.ends_with("/env"); }

// Returns where the program that env runs lies among words, words[0] being env; words.size()
// when there is none. Skips env's options (with the argument of -u and -C) and the NAME=value
// assignments that it sets, as GNU env reads them; a program run through env again is followed.
// After -S, the words are taken as they come: a "#!" line has already been split at blanks.
std::size_t skipEnv(std::span<const std::string_view> words) {
  std::size_t i = 0;
  while (i < words.size() && isEnv(words[i])) {
    ++i;
    bool hasOptions = true;
    for (; i < words.size(); ++i) {
      const std::string_view word = words[i];
      if (hasOptions && word == "--") {
        hasOptions = false;
      } else if (hasOptions && word.size() > 1 && word.front() == '-') {
        if (word == "-u" || word == "-C" || word == "--unset" || word == "--chdir") ++i;
      } else if (word.find('=') == std::string_view::npos) {
        break;
      }
    }
  }
  return i;
}

}  // namespace

std::optional<LaunchTarget> findLaunchTarget(std::span<const ExecWord> words) {
  // Only the words before the first that holds a field code matter.
  std::vector<std::string_view> texts;
  for (const ExecWord& word : words) {
    if (word.hasFieldCode) break;
    texts.push_back(word.text);
  }
  const std::size_t program = skipEnv(texts);
  if (program >= texts.size()) return std::nullopt;
  LaunchTarget target{.program = std::string(texts[program])};
  for (std::size_t i = program + 1; i < texts.size(); ++i) {
    if (!texts[i].starts_with('-')) {
      target.script = texts[i];
      break;
    }
  }
  return target;
}

std::optional<std::string> findScriptInterpreter(std::string_view head) {
  if (!head.starts_with("#!")) return std::nullopt;
  std::string_view line = head.substr(2, head.find('\n') - 2);
  // The kernel takes the interpreter up to a blank and passes the rest as one argument, which env
  // splits only after -S: it is split at blanks here either way.
  std::vector<std::string_view> words;
  while (!line.empty()) {
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    if (end > 0) words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (words.empty() || !words.front().starts_with('/')) return std::nullopt;
  if (!isEnv(words.front())) return std::string(words.front());
  const std::size_t program = skipEnv(words);
  if (program >= words.size()) return std::nullopt;
  return std::string(words[program]);
}

}  // namespace aim::naming
