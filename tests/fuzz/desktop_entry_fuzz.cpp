// Fuzzes the reader of desktop entry text: any bytes, as an entry file, an Exec value or a
// program's head, must give an answer, never a crash, in time linear in their size; and what
// the reader gives must read back the same when written out again:
// - an entry, written in canonical form, parses to the same keys;
// - words that hold no field code, each quoted, split to the same words, whatever bytes they hold;
// - a command's program and script are among its words, before any field code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Returns words as an Exec value, each quoted, with a percent sign doubled.
std::string quoteWords(const std::vector<std::string>& words) {
  std::string exec;
  for (const std::string& word : words) {
    if (!exec.empty()) exec += ' ';
    exec += '"';
    for (const char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      if (c == '%') exec += '%';
      exec += c;
    }
    exec += '"';
  }
  return exec;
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
  require(text.find('\0') == std::string_view::npos);
  require(text.find("[Desktop Entry]") != std::string_view::npos);
  for (const std::string* value : {&entry->type, &entry->exec, &entry->tryExec, &entry->path}) {
    require(aim::isValidUtf8(*value));
  }
  require(aim::naming::parseDesktopEntry(writeEntry(*entry)) == entry);
}

void checkExec(std::string_view exec) {
  const auto words = aim::naming::splitExec(exec);
  if (!words.has_value()) return;
  require(!words->empty());
  bool hasFieldCode = false;
  std::vector<std::string> texts;
  for (const ExecWord& word : *words) {
    hasFieldCode = hasFieldCode || word.hasFieldCode;
    texts.push_back(word.text);
  }
  // A field code's word keeps its code as written beside literal percent signs: only words
  // without one have a single written form.
  if (!hasFieldCode) require(aim::naming::splitExec(quoteWords(texts)) == words);

  const auto target = aim::naming::findLaunchTarget(*words);
  if (!target.has_value()) return;
  require(isWord(*words, target->program));
  require(target->script.empty() ||
          (isWord(*words, target->script) && !target->script.starts_with('-')));
}

// The first byte separates words in the rest, so that any byte, NUL and quotes included, can
// stand inside a word.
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
  // The program's name may not hold "=".
  if (words.front().find('=') != std::string::npos) return;
  const auto split = aim::naming::splitExec(quoteWords(words));
  require(split.has_value() && split->size() == words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    require((*split)[i].text == words[i] && !(*split)[i].hasFieldCode);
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
