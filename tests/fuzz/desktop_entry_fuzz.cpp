// Fuzzes the reader of desktop entry text: any bytes, as an entry file, an Exec value or a
// program's head, must give an answer, never a crash, in time linear in their size; and what
// the reader gives must read back the same when written out again:
// - an entry, written in canonical form, parses to the same keys;
// - words, each quoted in double or in single quotes, split to the same words, whatever bytes
//   they hold; skipping words reads a line as reading them does;
// - a command's program, options and script are among its words, before any field code, and a
//   line that does not split, as written or expanded, launches nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/naming/desktop_entry.h"
#include "frame/unicode.h"

namespace {

using aim::naming::DesktopEntry;
using aim::naming::ExecWord;

void require(bool condition) {
  if (!condition) std::abort();
}

// Returns a value of type string as an entry writes it: every character that a line's trimming,
// its end or an escape would change, escaped.
std::string escapeString(std::string_view value) {
  std::string text;
  for (const char c : value) {
    switch (c) {
      case ' ':
        text += "\\s";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\\':
        text += "\\\\";
        break;
      default:
        text += c;
    }
  }
  return text;
}

std::string writeEntry(const DesktopEntry& entry) {
  return "[Desktop Entry]\nType=" + escapeString(entry.type) +
         "\nExec=" + escapeString(entry.exec) + "\nTryExec=" + escapeString(entry.tryExec) +
         "\nPath=" + escapeString(entry.path) + "\nHidden=" + (entry.isHidden ? "true" : "false") +
         "\nNoDisplay=" + (entry.isNoDisplay ? "true" : "false") + "\n";
}

// Returns words as an Exec value, each in double quotes (a backslash before '"', '`', '$' and
// '\'), or in single quotes ("'\''" for a single quote), with a percent sign doubled.
std::string quoteWords(const std::vector<std::string>& words, bool isSingle) {
  std::string exec;
  for (const std::string& word : words) {
    if (!exec.empty()) exec += ' ';
    exec += isSingle ? '\'' : '"';
    for (const char c : word) {
      if (isSingle && c == '\'') {
        exec += "'\\''";
        continue;
      }
      if (!isSingle && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
      if (c == '%') exec += '%';
      exec += c;
    }
    exec += isSingle ? '\'' : '"';
  }
  return exec;
}

// Returns every word of an Exec value, read one at a time; nothing when the line is broken.
std::optional<std::vector<ExecWord>> readWords(std::string_view exec, bool expands) {
  aim::naming::ExecCursor cursor{.rest = exec, .expandsFieldCodes = expands};
  std::vector<ExecWord> words;
  ExecWord word;
  while (aim::naming::readExecWord(cursor, &word)) {
    // Once a field code came, every word may hold the launcher's text.
    require(word.hasFieldCode || words.empty() || !words.back().hasFieldCode);
    require(expands || !word.hasFieldCode);
    words.push_back(word);
  }
  // Skipping the words reads the line as reading them does.
  aim::naming::ExecCursor skipping{.rest = exec, .expandsFieldCodes = expands};
  std::size_t skipped = 0;
  while (aim::naming::readExecWord(skipping, nullptr)) ++skipped;
  require(skipping.isBroken == cursor.isBroken && skipped == words.size());
  if (cursor.isBroken) return std::nullopt;
  return words;
}

bool isWord(const std::vector<ExecWord>& words, std::string_view text) {
  for (const ExecWord& word : words) {
    if (word.hasFieldCode) return false;
    if (word.text == text) return true;
  }
  return false;
}

void checkEntry(std::string_view text) {
  const auto entry = aim::naming::parseDesktopEntry(text);
  if (!entry.has_value()) return;
  require(text.find("[Desktop Entry]") != std::string_view::npos);
  for (const std::string* value : {&entry->type, &entry->exec, &entry->tryExec, &entry->path}) {
    require(aim::isValidUtf8(*value) && value->find('\0') == std::string::npos);
  }
  require(aim::naming::parseDesktopEntry(writeEntry(*entry)) == entry);
}

void checkExec(std::string_view exec) {
  const auto words = readWords(exec, true);
  const auto written = readWords(exec, false);
  // Without a percent sign, expanding field codes changes nothing.
  if (exec.find('%') == std::string_view::npos) require(words == written);
  const auto target = aim::naming::findLaunchTarget(exec);
  if (!words.has_value() || !written.has_value() || written->empty()) {
    require(!target.has_value());
    return;
  }
  if (!target.has_value()) return;
  require(isWord(*words, target->program));
  require(target->options.size() <= aim::naming::kMostOptions);
  for (const std::string& option : target->options) {
    require(option.starts_with('-') && isWord(*words, option));
  }
  require(target->script.empty() ||
          (isWord(*words, target->script) && !target->script.starts_with('-')));
  require(!target->script.empty() || target->options.empty());
}

// The first byte separates words in the rest, so that any byte, NUL and quotes included, can
// stand inside a word: quoted either way, they read back as they were.
void checkQuotedWords(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const char separator = static_cast<char>(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = rest.find(separator, start)) != std::string_view::npos;
       start = end + 1) {
    words.emplace_back(rest.substr(start, end - start));
  }
  words.emplace_back(rest.substr(start));
  for (const bool isSingle : {false, true}) {
    const auto split = readWords(quoteWords(words, isSingle), true);
    require(split.has_value() && split->size() == words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      require((*split)[i].text == words[i] && !(*split)[i].hasFieldCode);
    }
  }
}

void checkInterpreter(std::string_view head) {
  const auto interpreter = aim::naming::findScriptInterpreter(head);
  if (!interpreter.has_value()) return;
  require(head.starts_with("#!") && !interpreter->empty());
  require(interpreter->find_first_of(" \t\n") == std::string::npos);
  require(head.find(*interpreter) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkEntry(text);
  checkExec(text);
  checkQuotedWords(data, size);
  checkInterpreter(text);
  return 0;
}
