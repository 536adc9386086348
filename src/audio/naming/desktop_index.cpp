#include "audio/naming/desktop_index.h"

#include <algorithm>
#include <limits>

namespace aim::naming {
namespace {

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

DesktopIndex::Text DesktopIndex::store(std::string_view text) {
  if (text.empty()) return 0;
  // Programs repeat from entry to entry (/usr/bin/flatpak, say): each is kept once.
  const auto [found, isNew] = building.texts.try_emplace(std::string(text));
  if (isNew) {
    found->second = Text(arena.size());
    arena.append(text);
    arena.push_back('\0');
  }
  return found->second;
}

void DesktopIndex::add(const InstalledEntry& entry) {
  // Offsets are 32 bits: an arena that would outgrow them takes no more.
  constexpr std::size_t kMostText = std::numeric_limits<Text>::max() / 2;
  if (isSealed || entry.id.empty() || arena.size() > kMostText ||
      !building.ids.insert(entry.id).second) {
    return;
  }
  entryFiles.push_back(store(entry.id));
  entries.push_back({.id = entryFiles.back(),
                     .exec = store(entry.exec),
                     .tryExec = store(entry.tryExec),
                     .script = store(entry.script),
                     .scriptPath = store(entry.scriptPath),
                     .isShown = entry.isShown});
}

void DesktopIndex::addEntryFile(std::string_view id) {
  constexpr std::size_t kMostText = std::numeric_limits<Text>::max() / 2;
  if (isSealed || id.empty() || arena.size() > kMostText) return;
  entryFiles.push_back(store(id));
}

void DesktopIndex::seal() {
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return read(a.id) < read(b.id); });
  entries.shrink_to_fit();
  // Texts are stored once: equal IDs have equal offsets.
  std::sort(entryFiles.begin(), entryFiles.end(),
            [&](Text a, Text b) { return read(a) < read(b); });
  entryFiles.erase(std::unique(entryFiles.begin(), entryFiles.end()), entryFiles.end());
  entryFiles.shrink_to_fit();
  arena.shrink_to_fit();
  building = {};
  isSealed = true;
}

const DesktopIndex::Entry* DesktopIndex::find(std::string_view id) const {
  if (!isSealed) return nullptr;
  const auto found = std::lower_bound(
      entries.begin(), entries.end(), id,
      [&](const Entry& entry, std::string_view wanted) { return read(entry.id) < wanted; });
  return found != entries.end() && read(found->id) == id ? &*found : nullptr;
}

std::string_view DesktopIndex::readInterpreterOf(Text program) const {
  if (program == 0 || !readInterpreter) return {};
  const auto [found, isNew] = interpreters.try_emplace(program);
  if (isNew) found->second = readInterpreter(std::string(read(program)));
  return found->second;
}

bool DesktopIndex::isInstalled(std::string_view id) const { return find(id) != nullptr; }

bool DesktopIndex::hasEntryFile(std::string_view id) const {
  if (!isSealed) return false;
  const auto found =
      std::lower_bound(entryFiles.begin(), entryFiles.end(), id,
                       [&](Text file, std::string_view wanted) { return read(file) < wanted; });
  return found != entryFiles.end() && read(*found) == id;
}

bool DesktopIndex::isScriptRun(const Entry& entry, const ProcessFacts& process) const {
  if (entry.script == 0) return true;
  return contains(process.arguments, read(entry.script)) ||
         (entry.scriptPath != 0 && contains(process.argumentPaths, read(entry.scriptPath)));
}

bool DesktopIndex::doesLaunch(std::string_view id, const ProcessFacts& process) const {
  const Entry* entry = find(id);
  if (entry == nullptr || process.executable.empty()) return false;
  const auto launches = [&](Text program) {
    if (program == 0 || !isScriptRun(*entry, process)) return false;
    if (read(program) == process.executable) return readInterpreterOf(program).empty();
    // A script's interpreter runs every script of its kind: only this one counts.
    return contains(process.argumentPaths, read(program)) &&
           readInterpreterOf(program) == process.executable;
  };
  return launches(entry->exec) || launches(entry->tryExec);
}

bool DesktopIndex::doesRunScriptsWith(std::string_view id, std::string_view executable) const {
  const Entry* entry = find(id);
  if (entry == nullptr || executable.empty()) return false;
  return (entry->script != 0 && read(entry->exec) == executable) ||
         readInterpreterOf(entry->exec) == executable ||
         readInterpreterOf(entry->tryExec) == executable;
}

std::optional<std::string_view> DesktopIndex::findOnlyLauncher(const ProcessFacts& process) const {
  if (process.executable.empty()) return std::nullopt;
  std::optional<std::string_view> only;
  for (const Entry& entry : entries) {
    if (!entry.isShown || read(entry.exec) != process.executable || !isScriptRun(entry, process) ||
        !readInterpreterOf(entry.exec).empty()) {
      continue;
    }
    if (only.has_value()) return std::nullopt;
    only = read(entry.id);
  }
  return only;
}

}  // namespace aim::naming
