#include "audio/naming/desktop_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace aim::naming {
namespace {

// Offsets are 32 bits: an arena that would outgrow them takes no more entries.
constexpr std::size_t kMostArenaBytes = std::numeric_limits<std::uint32_t>::max() / 2;
// Once sealed, the arena grows by what a change needs and this much more, not by half its size:
// the index is kept for as long as the monitor runs.
constexpr std::size_t kArenaGrowth = 1024;
// Texts no longer used are dropped once they are more than this: a change of an entry leaves a
// few hundred bytes, and the dropping costs a copy of what is used (a few tenths of a
// millisecond for 1,000 entries).
constexpr std::size_t kMostDiscardedBytes = 4096;
// Entries are added a few at a time once sealed: the tables grow by this many.
constexpr std::size_t kTableGrowth = 8;

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Makes room for one more element without growing by half the table, as push_back would.
template <typename T>
void reserveOneMore(std::vector<T>& table) {
  if (table.size() == table.capacity()) table.reserve(table.size() + kTableGrowth);
}

// Gives back the room a table has beyond its elements. Not shrink_to_fit, which the C++ runtime
// makes do nothing in a program built without exceptions.
template <typename T>
void shrinkToFit(std::vector<T>& table) {
  if (table.capacity() > table.size()) std::vector<T>(table.begin(), table.end()).swap(table);
}

}  // namespace

DesktopIndex::Text DesktopIndex::append(std::string_view text) {
  if (text.empty()) return 0;
  if (isSealed && arena.capacity() < arena.size() + text.size() + 1) {
    arena.reserve(arena.size() + text.size() + 1 + kArenaGrowth);
  }
  const Text stored = Text(arena.size());
  arena.insert(arena.end(), text.begin(), text.end());
  arena.push_back('\0');
  return stored;
}

DesktopIndex::TextPair DesktopIndex::store(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return 0;
  // Appended as one text, whose NUL is the first one's end.
  std::string both;
  both.reserve(first.size() + 1 + second.size());
  both.append(first).push_back('\0');
  both.append(second);
  if (isSealed) return append(both);
  // Programs repeat from entry to entry (/usr/bin/flatpak, say): each pair is kept once.
  const auto [found, isNew] = storedTexts.try_emplace(std::move(both));
  if (isNew) found->second = append(found->first);
  return found->second;
}

void DesktopIndex::storeTexts(Record& record, const InstalledEntry& entry) {
  record.programs = store(entry.exec, entry.tryExec);
  record.isScriptItsPath = !entry.script.empty() && entry.scriptPath == entry.script;
  record.script = store(entry.script, record.isScriptItsPath ? "" : entry.scriptPath);
}

DesktopIndex::Text DesktopIndex::readSecond(TextPair pair) const {
  if (pair == 0) return 0;
  const Text second = Text(pair + read(pair).size() + 1);
  return arena[second] != '\0' ? second : 0;
}

std::string_view DesktopIndex::readBoth(TextPair pair) const {
  if (pair == 0) return {};
  const std::size_t firstSize = read(pair).size();
  return {arena.data() + pair, firstSize + 1 + read(Text(pair + firstSize + 1)).size()};
}

std::size_t DesktopIndex::findFirst(std::string_view id) const {
  return std::size_t(std::lower_bound(records.begin(), records.end(), id,
                                      [&](const Record& record, std::string_view wanted) {
                                        return read(record.id) < wanted;
                                      }) -
                     records.begin());
}

std::size_t DesktopIndex::findAfterLast(std::string_view id) const {
  std::size_t after = findFirst(id);
  while (after < records.size() && read(records[after].id) == id) ++after;
  return after;
}

void DesktopIndex::add(const InstalledEntry& entry) {
  if (isSealed || entry.id.empty() || arena.size() > kMostArenaBytes) return;
  // Records are kept in ID order, those of an ID as added. A reader adds an ID's files, then its
  // entry: one record holds both.
  std::size_t at = findAfterLast(entry.id);
  if (at == 0 || read(records[at - 1].id) != entry.id || records[at - 1].isInstalled) {
    records.insert(records.begin() + std::ptrdiff_t(at++), {.id = append(entry.id)});
  }
  Record& record = records[at - 1];
  storeTexts(record, entry);
  record.isInstalled = true;
  record.isShown = entry.isShown;
}

void DesktopIndex::addEntryFile(std::string_view id, FolderNumber folder) {
  if (id.empty() || arena.size() > kMostArenaBytes) return;
  if (!isSealed) {
    const std::size_t at = findAfterLast(id);
    if (at > 0 && read(records[at - 1].id) == id &&
        (records[at - 1].folder == kNoFolder || records[at - 1].folder == folder)) {
      records[at - 1].folder = folder;
      return;
    }
    records.insert(records.begin() + std::ptrdiff_t(at), {.id = append(id), .folder = folder});
    return;
  }
  Record* record = find(id);
  if (record == nullptr) {
    const std::size_t position = findFirst(id);
    const Record added{.id = append(id), .folder = folder};
    reserveOneMore(records);
    records.insert(records.begin() + std::ptrdiff_t(position), added);
    return;
  }
  if (record->folder == folder) return;
  if (record->folder == kNoFolder) {
    record->folder = folder;
    return;
  }
  const auto [firstMore, lastMore] = findMoreFiles(record->id);
  const auto first = moreFiles.begin() + std::ptrdiff_t(firstMore);
  const auto last = moreFiles.begin() + std::ptrdiff_t(lastMore);
  if (std::any_of(first, last, [&](const MoreFile& file) { return file.folder == folder; })) {
    return;
  }
  const std::size_t position = std::size_t(last - moreFiles.begin());
  reserveOneMore(moreFiles);
  moreFiles.insert(moreFiles.begin() + std::ptrdiff_t(position),
                   {.id = record->id, .folder = folder});
}

void DesktopIndex::seal() {
  if (isSealed) return;
  // One record per ID: the first installed entry added, and every folder that holds a file.
  std::vector<Record> merged;
  std::vector<MoreFile> more;
  for (std::size_t i = 0; i < records.size();) {
    Record one{.id = records[i].id};
    const std::size_t firstMore = more.size();
    for (; i < records.size() && read(records[i].id) == read(one.id); ++i) {
      const Record& added = records[i];
      if (added.isInstalled && !one.isInstalled) {
        const Record before = one;
        one = added;
        one.id = before.id;
        one.folder = before.folder;
      }
      const FolderNumber folder = added.folder;
      if (folder == kNoFolder || folder == one.folder) continue;
      if (one.folder == kNoFolder) {
        one.folder = folder;
      } else if (std::none_of(more.begin() + std::ptrdiff_t(firstMore), more.end(),
                              [&](const MoreFile& file) { return file.folder == folder; })) {
        more.push_back({.id = one.id, .folder = folder});
      }
    }
    if (one.isInstalled) ++installedCount;
    merged.push_back(one);
  }
  shrinkToFit(merged);
  shrinkToFit(more);
  records = std::move(merged);
  moreFiles = std::move(more);
  shrinkToFit(arena);
  // Swapped out, not cleared: a cleared table keeps its buckets.
  std::unordered_map<std::string, Text>().swap(storedTexts);
  isSealed = true;
}

std::pair<std::size_t, std::size_t> DesktopIndex::findMoreFiles(Text id) const {
  const std::string_view wanted = read(id);
  const std::size_t first =
      std::size_t(std::lower_bound(moreFiles.begin(), moreFiles.end(), wanted,
                                   [&](const MoreFile& file, std::string_view text) {
                                     return read(file.id) < text;
                                   }) -
                  moreFiles.begin());
  std::size_t last = first;
  while (last < moreFiles.size() && read(moreFiles[last].id) == wanted) ++last;
  return {first, last};
}

const DesktopIndex::Record* DesktopIndex::find(std::string_view id) const {
  if (!isSealed) return nullptr;
  const std::size_t found = findFirst(id);
  return found < records.size() && read(records[found].id) == id ? &records[found] : nullptr;
}

DesktopIndex::Record* DesktopIndex::find(std::string_view id) {
  return const_cast<Record*>(std::as_const(*this).find(id));
}

const DesktopIndex::Record* DesktopIndex::findInstalled(std::string_view id) const {
  const Record* record = find(id);
  return record != nullptr && record->isInstalled ? record : nullptr;
}

void DesktopIndex::removeEntryFile(std::string_view id, FolderNumber folder) {
  Record* record = find(id);
  if (record == nullptr) return;
  const auto [firstMore, lastMore] = findMoreFiles(record->id);
  const auto first = moreFiles.begin() + std::ptrdiff_t(firstMore);
  const auto last = moreFiles.begin() + std::ptrdiff_t(lastMore);
  if (record->folder != folder) {
    const auto file =
        std::find_if(first, last, [&](const MoreFile& some) { return some.folder == folder; });
    if (file != last) moreFiles.erase(file);
    return;
  }
  if (first != last) {
    record->folder = first->folder;
    moreFiles.erase(first);
    return;
  }
  // Its last file: the ID goes.
  discardTexts(*record);
  discardedBytes += read(record->id).size() + 1;
  if (record->isInstalled) --installedCount;
  records.erase(records.begin() + (record - records.data()));
  forgetInterpreters();
  compactWhenWasteful();
}

void DesktopIndex::setEntry(std::string_view id, const InstalledEntry* entry) {
  Record* record = find(id);
  if (record == nullptr) return;
  discardTexts(*record);
  if (record->isInstalled) --installedCount;
  Record changed{.id = record->id, .folder = record->folder};
  if (entry != nullptr && arena.size() <= kMostArenaBytes) {
    storeTexts(changed, *entry);
    changed.isInstalled = true;
    changed.isShown = entry->isShown;
    ++installedCount;
  }
  *record = changed;
  forgetInterpreters();
  compactWhenWasteful();
}

std::vector<FolderNumber> DesktopIndex::listEntryFiles(std::string_view id) const {
  std::vector<FolderNumber> folders;
  const Record* record = find(id);
  if (record == nullptr) return folders;
  if (record->folder != kNoFolder) folders.push_back(record->folder);
  const auto [firstMore, lastMore] = findMoreFiles(record->id);
  const auto first = moreFiles.begin() + std::ptrdiff_t(firstMore);
  const auto last = moreFiles.begin() + std::ptrdiff_t(lastMore);
  for (auto file = first; file != last; ++file) folders.push_back(file->folder);
  return folders;
}

std::vector<std::string> DesktopIndex::listIdsIn(FolderNumber folder) const {
  std::vector<std::string> ids;
  for (const Record& record : records) {
    if (record.folder == folder) ids.emplace_back(read(record.id));
  }
  for (const MoreFile& file : moreFiles) {
    if (file.folder == folder) ids.emplace_back(read(file.id));
  }
  return ids;
}

void DesktopIndex::discardTexts(const Record& record) {
  for (const TextPair pair : {record.programs, record.script}) {
    if (pair != 0) discardedBytes += readBoth(pair).size() + 1;
  }
}

void DesktopIndex::compactWhenWasteful() {
  if (discardedBytes <= kMostDiscardedBytes) return;
  // Each text that a record uses, once, in a new arena; the old one holds the texts meanwhile.
  std::vector<char> fresh;
  fresh.reserve(arena.size() - std::min(discardedBytes, arena.size() - 1));
  fresh.push_back('\0');
  // A pair's key holds its NUL, which no text has: texts and pairs are never taken for each other.
  std::unordered_map<std::string, Text> moved;
  const auto move = [&](Text& text, std::string_view view) {
    if (text == 0) return;
    const auto [found, isNew] = moved.try_emplace(std::string(view), 0);
    if (isNew) {
      found->second = Text(fresh.size());
      fresh.insert(fresh.end(), view.begin(), view.end());
      fresh.push_back('\0');
    }
    text = found->second;
  };
  for (Record& record : records) {
    move(record.id, read(record.id));
    for (TextPair* pair : {&record.programs, &record.script}) move(*pair, readBoth(*pair));
  }
  for (MoreFile& file : moreFiles) move(file.id, read(file.id));
  shrinkToFit(fresh);
  arena.swap(fresh);
  discardedBytes = 0;
  forgetInterpreters();
}

std::string_view DesktopIndex::readInterpreterOf(Text program) const {
  if (program == 0 || !readInterpreter) return {};
  const auto [found, isNew] = interpreters.try_emplace(program);
  // An empty answer is remembered too, so a program that is no script is not read again.
  if (isNew) found->second = readInterpreter(std::string(read(program)));
  return found->second;
}

bool DesktopIndex::isInstalled(std::string_view id) const { return findInstalled(id) != nullptr; }

bool DesktopIndex::hasEntryFile(std::string_view id) const { return find(id) != nullptr; }

bool DesktopIndex::isScriptRun(const Record& entry, const ProcessFacts& process) const {
  const Text script = readFirst(entry.script);
  if (script == 0) return true;
  const Text scriptPath = entry.isScriptItsPath ? script : readSecond(entry.script);
  return contains(process.arguments, read(script)) ||
         (scriptPath != 0 && contains(process.argumentPaths, read(scriptPath)));
}

bool DesktopIndex::doesLaunch(std::string_view id, const ProcessFacts& process) const {
  const Record* entry = findInstalled(id);
  if (entry == nullptr || process.executable.empty()) return false;
  const auto launches = [&](Text program) {
    if (program == 0 || !isScriptRun(*entry, process)) return false;
    if (read(program) == process.executable) return readInterpreterOf(program).empty();
    // A script's interpreter runs every script of its kind: only this one counts.
    return contains(process.argumentPaths, read(program)) &&
           readInterpreterOf(program) == process.executable;
  };
  return launches(readFirst(entry->programs)) || launches(readSecond(entry->programs));
}

bool DesktopIndex::doesRunScriptsWith(std::string_view id, std::string_view executable) const {
  const Record* entry = findInstalled(id);
  if (entry == nullptr || executable.empty()) return false;
  const Text exec = readFirst(entry->programs);
  return (readFirst(entry->script) != 0 && read(exec) == executable) ||
         readInterpreterOf(exec) == executable ||
         readInterpreterOf(readSecond(entry->programs)) == executable;
}

std::optional<std::string_view> DesktopIndex::findOnlyLauncher(const ProcessFacts& process) const {
  if (!isSealed || process.executable.empty()) return std::nullopt;
  std::optional<std::string_view> only;
  for (const Record& entry : records) {
    const Text exec = readFirst(entry.programs);
    if (!entry.isInstalled || !entry.isShown || read(exec) != process.executable ||
        !isScriptRun(entry, process) || !readInterpreterOf(exec).empty()) {
      continue;
    }
    if (only.has_value()) return std::nullopt;
    only = read(entry.id);
  }
  return only;
}

}  // namespace aim::naming
