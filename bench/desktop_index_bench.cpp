// What reading 1,000 installed entries costs: the time to build the index (reading, parsing and
// finding every program), the heap the index keeps, and what the reading leaves resident; then
// what keeping it current costs: an entry rewritten among them, and one of 30 entries of 255 kB
// whose Exec holds 63,000 words. The entries are made in a temporary folder the way packages
// install them: a few kB each, with translations and an action, programs bare or absolute,
// through env, scripts, Flatpak exports, some in a subfolder, some not shown. Prints figures;
// asserts nothing.
//   build/bench/desktop_index_bench [entries, default 1000] [rounds, default 20]
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audio/naming/desktop_reader.h"
#include "memory_figures.h"

namespace {

namespace fs = std::filesystem;

void printSpread(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%s over %zu rounds: min %.3f ms, median %.3f ms, max %.3f ms\n", what, times.size(),
              times.front(), times[times.size() / 2], times.back());
}

constexpr const char* kLanguages[] = {
    "ar", "ast", "be", "bg", "bn",       "ca", "cs", "da", "de", "el", "en_GB", "eo",
    "es", "et",  "eu", "fa", "fi",       "fr", "ga", "gl", "he", "hi", "hr",    "hu",
    "id", "it",  "ja", "kk", "ko",       "lt", "lv", "nb", "nl", "pl", "pt",    "pt_BR",
    "ro", "ru",  "sk", "sl", "sr@latin", "sv", "th", "tr", "uk", "vi", "zh_CN", "zh_TW"};

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// An entry as packages write them: about 4 kB, much of it translations.
std::string makeEntry(int i, const std::string& exec, bool isShown) {
  std::string text = "[Desktop Entry]\nVersion=1.0\nType=Application\n";
  text += "Name=Example Application " + std::to_string(i) + "\n";
  for (const char* language : kLanguages) {
    text += "Name[" + std::string(language) + "]=Exemple d'application " + std::to_string(i) + "\n";
  }
  text += "GenericName=Sound Recorder\nComment=Record sound from a microphone or a line in\n";
  for (const char* language : kLanguages) {
    text +=
        "Comment[" + std::string(language) + "]=Enregistrer le son d’un micro — " + language + "\n";
  }
  text += "Keywords=record;sound;audio;microphone;voice;\n";
  text += "Exec=" + exec + "\n";
  text += "Icon=org.example.App" + std::to_string(i) + "\nTerminal=false\nStartupNotify=true\n";
  text += "Categories=AudioVideo;Audio;Recorder;\n";
  text += "MimeType=audio/x-wav;audio/ogg;audio/flac;audio/mpeg;x-scheme-handler/example;\n";
  if (!isShown) text += "NoDisplay=true\n";
  text += "Actions=new-window;\n\n[Desktop Action new-window]\nName=New Window\n";
  text += "Exec=" + exec.substr(0, exec.find(' ')) + " --new-window\n";
  return text;
}

// Makes the entries and their programs; returns the search path.
std::string makeInstallation(const fs::path& root, int count) {
  const fs::path apps = root / "share" / "applications";
  const fs::path bin = root / "bin";
  for (int i = 0; i < count; ++i) {
    const std::string name = "example-app" + std::to_string(i);
    std::string exec;
    switch (i % 10) {
      case 0:
        // A Flatpak export: one program for all.
        exec = "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=" + name +
               " org.example.App" + std::to_string(i) + " @@u %U @@";
        break;
      case 1:
        // A Python script as its own program.
        writeFile(bin / name, "#!/usr/bin/env python3\nimport sys\n", fs::perms(0755));
        exec = name + " %F";
        break;
      case 2:
        // An interpreter on a script.
        writeFile(root / "opt" / name / "main.py", "print()\n");
        exec = "python3 " + (root / "opt" / name / "main.py").string();
        break;
      case 3:
        writeFile(bin / name,
                  "\x7f"
                  "ELF binary",
                  fs::perms(0755));
        exec = "env GDK_BACKEND=x11 " + name + " %U";
        break;
      default:
        writeFile(bin / name,
                  "\x7f"
                  "ELF binary",
                  fs::perms(0755));
        exec = (i % 2 == 0 ? (bin / name).string() : name) + " %U";
    }
    const fs::path folder = i % 20 == 7 ? apps / "kde4" : apps;
    writeFile(folder / ("org.example.App" + std::to_string(i) + ".desktop"),
              makeEntry(i, exec, i % 15 != 0));
  }
  return bin.string() + ":/usr/local/bin:/usr/bin:/bin";
}

// An entry of about 255 kB whose Exec runs its program through 63,000 words of env.
std::string makeWordyEntry() {
  std::string text = "[Desktop Entry]\nType=Application\nName=Wordy\nExec=";
  for (int i = 0; i < 63'000; ++i) text += "env ";
  return text + "wordy-program\n";
}

double milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The processor time this process has used, in the kernel too: on a busy machine, the wall
// time also counts the time other processes ran.
double readProcessorMilliseconds() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return time.tv_sec * 1e3 + time.tv_nsec / 1e6;
}

// Times read() after each change, in wall and processor time, and what the heap and the index
// hold after the changes to what they held after the first (the benchmark's own first file
// reading takes some heap for good).
void timeChanges(aim::naming::InstalledApplications& installed, int rounds,
                 const std::function<void(int round)>& change, const char* what) {
  std::vector<double> times;
  std::vector<double> processorTimes;
  times.reserve(rounds);
  processorTimes.reserve(rounds);
  const aim::naming::DesktopFigures before = installed.readFigures();
  std::size_t heapAfterFirst = 0;
  std::size_t heldAfterFirst = 0;
  for (int round = 0; round < rounds; ++round) {
    change(round);
    const auto start = std::chrono::steady_clock::now();
    const double processorStart = readProcessorMilliseconds();
    const aim::naming::DesktopIndex& index = installed.read();
    processorTimes.push_back(readProcessorMilliseconds() - processorStart);
    times.push_back(milliseconds(std::chrono::steady_clock::now() - start));
    if (round == 0) {
      heapAfterFirst = mallinfo2().uordblks;
      heldAfterFirst = index.readHeldBytes();
    }
  }
  const aim::naming::DesktopFigures after = installed.readFigures();
  std::printf("%s: entry files read per change %.1f, whole readings %zu\n", what,
              double(after.entryReads - before.entryReads) / rounds,
              after.wholeReadings - before.wholeReadings);
  printSpread("  its look", times);
  printSpread("  its processor time", processorTimes);
  std::printf(
      "  heap after the changes: %+.1f kB (the index's tables and texts %+.1f kB) to "
      "after the first\n",
      (double(mallinfo2().uordblks) - double(heapAfterFirst)) / 1024.0,
      (double(installed.read().readHeldBytes()) - double(heldAfterFirst)) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread, as the monitor has it.
  mallopt(M_ARENA_MAX, 1);
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string pattern = (fs::temp_directory_path() / "aim-desktop-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const std::string searchPath = makeInstallation(root, count);
  const std::vector<std::string> folders = {(root / "share" / "applications").string()};

  std::uintmax_t bytes = 0;
  for (const auto& file : fs::recursive_directory_iterator(folders.front())) {
    if (file.is_regular_file()) bytes += file.file_size();
  }
  std::printf("%d entries, %.1f kB of them, in %s\n", count, bytes / 1024.0, folders[0].c_str());

  // Memory first, in a process that has read no entry yet, as the monitor's first look does.
  malloc_trim(0);
  const aim::bench::MemoryFigures before = aim::bench::readMemory(getpid());
  const std::size_t heapBefore = mallinfo2().uordblks;
  aim::naming::InstalledApplications installed(folders, searchPath);
  const auto start = std::chrono::steady_clock::now();
  const aim::naming::DesktopIndex& index = installed.read();
  const double firstRead = milliseconds(std::chrono::steady_clock::now() - start);
  const std::size_t heapAfter = mallinfo2().uordblks;
  const aim::bench::MemoryFigures after = aim::bench::readMemory(getpid());
  const aim::naming::DesktopFigures figures = installed.readFigures();
  std::printf(
      "first read with its watch: %.2f ms, %zu entries installed, %zu files read, "
      "%zu folders, %zu watches\n",
      firstRead, index.size(), figures.entryReads, figures.folders.folders,
      figures.folders.watches);
  std::printf(
      "heap the index and its watch keep: %.1f kB (the index's tables and texts: %.1f kB)\n",
      (heapAfter - heapBefore) / 1024.0, index.readHeldBytes() / 1024.0);
  std::printf("dirty memory (private, written) before and after: %ld kB -> %ld kB (+%ld kB)\n",
              before.dirtyKb, after.dirtyKb, after.dirtyKb - before.dirtyKb);
  std::printf("unique memory (USS) before and after: %ld kB -> %ld kB (+%ld kB)\n", before.uniqueKb,
              after.uniqueKb, after.uniqueKb - before.uniqueKb);

  // Then time, over more readings: the files are in the page cache, as they are once a desktop
  // has started.
  std::vector<double> times;
  std::vector<double> processorTimes;
  for (int round = 0; round < rounds; ++round) {
    const auto roundStart = std::chrono::steady_clock::now();
    const double processorStart = readProcessorMilliseconds();
    const aim::naming::DesktopIndex built = aim::naming::readDesktopIndex(folders, searchPath);
    processorTimes.push_back(readProcessorMilliseconds() - processorStart);
    times.push_back(milliseconds(std::chrono::steady_clock::now() - roundStart));
  }
  printSpread("build time", times);
  printSpread("processor time of a build", processorTimes);

  const auto checkStart = std::chrono::steady_clock::now();
  const bool isCurrent = installed.isCurrent();
  std::printf("a look with nothing changed: %.3f ms (current: %s)\n",
              milliseconds(std::chrono::steady_clock::now() - checkStart),
              isCurrent ? "yes" : "no");

  // An entry rewritten before each look, another each time: its Exec alternates between two
  // programs.
  const fs::path apps = folders.front();
  timeChanges(
      installed, rounds,
      [&](int round) {
        const int i = 1 + (round * 37) % count;
        const fs::path path = apps / ("org.example.App" + std::to_string(i) + ".desktop");
        std::ifstream stream(path);
        std::string text((std::istreambuf_iterator<char>(stream)), {});
        text += "X-Round=" + std::to_string(round) + "\n";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      },
      "an entry rewritten among them");

  // 30 entries of 255 kB, one rewritten before each look.
  const fs::path wordy = root / "wordy";
  fs::create_directories(wordy);
  const std::string wordyText = makeWordyEntry();
  for (int i = 0; i < 30; ++i)
    writeFile(wordy / ("wordy" + std::to_string(i) + ".desktop"), wordyText);
  aim::naming::InstalledApplications wordyInstalled({wordy.string()}, searchPath);
  const double wordyStart = readProcessorMilliseconds();
  wordyInstalled.read();
  std::printf(
      "30 entries of %.1f kB, Exec of 63,000 env words: first read %.2f ms of processor "
      "time\n",
      wordyText.size() / 1024.0, readProcessorMilliseconds() - wordyStart);
  timeChanges(
      wordyInstalled, rounds,
      [&](int round) {
        writeFile(wordy / ("wordy" + std::to_string(round % 30) + ".desktop"), wordyText);
      },
      "one of them rewritten");
  fs::remove_all(root);
  return 0;
}
