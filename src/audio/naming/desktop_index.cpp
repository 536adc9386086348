#include "audio/naming/desktop_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace aim::naming {
namespace {

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

DesktopIndex::Text DesktopIndex::store(std::string_view text) {
  if (text.empty()) return {};
  // Programs repeat from entry to entry (/usr/bin/flatpak, say): each is kept once.
  const auto [found, isNew] = building.texts.try_emplace(std::string(text));
  if (isNew) {
    found->second = {.offset = std::uint32_t(arena.size()), .size = std::uint32_t(text.size())};
    arena.append(text);
  }
  return found->second;
}

void DesktopIndex::add(const InstalledEntry& entry) {
  // Offsets are 32 bits: an arena that would outgrow them takes no more.
  constexpr std::size_t kMostText = std::numeric_limits<std::uint32_t>::max() / 2;
  if (isSealed || entry.id.empty() || arena.size() > kMostText ||
      !building.ids.insert(entry.id).second) {
    return;
  }
  entries.push_back({.id = store(entry.id),
                     .exec = store(entry.exec.path),
                     .execInterpreter = store(entry.exec.interpreter),
                     .tryExec = store(entry.tryExec.path),
                     .tryExecInterpreter = store(entry.tryExec.interpreter),
                     .script = store(entry.script),
                     .scriptPath = store(entry.scriptPath),
                     .isShown = entry.isShown});
}

void DesktopIndex::seal() {
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return read(a.id) < read(b.id); });
  entries.shrink_to_fit();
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

bool DesktopIndex::isInstalled(std::string_view id) const { return find(id) != nullptr; }

bool DesktopIndex::isScriptRun(const Entry& entry, const ProcessFacts& process) const {
  if (entry.script.size == 0) return true;
  return contains(process.arguments, read(entry.script)) ||
         (entry.scriptPath.size != 0 && contains(process.argumentPaths, read(entry.scriptPath)));
}

bool DesktopIndex::doesLaunch(std::string_view id, const ProcessFacts& process) const {
  const Entry* entry = find(id);
  if (entry == nullptr || process.executable.empty()) return false;
  const auto launches = [&](Text program, Text interpreter) {
    if (program.size == 0) return false;
    // A script's interpreter runs every script of its kind: only this one counts.
    if (interpreter.size != 0) {
      return read(interpreter) == process.executable &&
             contains(process.argumentPaths, read(program)) && isScriptRun(*entry, process);
    }
    return read(program) == process.executable && isScriptRun(*entry, process);
  };
  return launches(entry->exec, entry->execInterpreter) ||
         launches(entry->tryExec, entry->tryExecInterpreter);
}

bool DesktopIndex::doesRunScriptsWith(std::string_view id, std::string_view executable) const {
  const Entry* entry = find(id);
  if (entry == nullptr || executable.empty()) return false;
  return read(entry->execInterpreter) == executable ||
         read(entry->tryExecInterpreter) == executable ||
         (entry->script.size != 0 && read(entry->exec) == executable);
}

std::optional<std::string_view> DesktopIndex::findOnlyLauncher(const ProcessFacts& process) const {
  if (process.executable.empty()) return std::nullopt;
  std::optional<std::string_view> only;
  for (const Entry& entry : entries) {
    if (!entry.isShown || entry.execInterpreter.size != 0 || entry.exec.size == 0 ||
        read(entry.exec) != process.executable || !isScriptRun(entry, process)) {
      continue;
    }
    if (only.has_value()) return std::nullopt;
    only = read(entry.id);
  }
  return only;
}

}  // namespace aim::naming
