// The index of installed entries on its own: which entry launches which process, and the one
// entry that a process's executable names.
#include "audio/naming/desktop_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/naming/script_interpreters.h"

namespace aim::naming {
namespace {

// Both pairs give a script and the program its #! line runs. With them the index can tie a
// python3.11 process to org.example.PyApp, whose entry names only /usr/bin/pyapp. Sealing comes
// last, since lookups find nothing before it.
DesktopIndex makeIndex(const std::vector<InstalledEntry>& entries) {
  DesktopIndex index(readInterpretersFrom(
      {{"/usr/bin/tried-launcher", "/usr/bin/dash"}, {"/usr/bin/pyapp", "/usr/bin/python3.11"}}));
  for (const InstalledEntry& entry : entries) index.add(entry);
  index.seal();
  return index;
}

ProcessFacts runs(std::string executable, std::vector<std::string> arguments = {},
                  std::vector<std::string> argumentPaths = {}) {
  return {.executable = std::move(executable),
          .arguments = std::move(arguments),
          .argumentPaths = std::move(argumentPaths)};
}

const std::vector<InstalledEntry> kEntries = {
    {.id = "org.example.Call", .exec = "/usr/bin/call"},
    // TryExec names the program; Exec runs a launcher script of its own.
    {.id = "org.example.Tried",
     .exec = "/usr/bin/tried-launcher",
     .tryExec = "/usr/lib/tried/tried"},
    // A Python application: its program is a script.
    {.id = "org.example.PyApp", .exec = "/usr/bin/pyapp"},
    // An interpreter run on a script.
    {.id = "org.example.Script",
     .exec = "/usr/bin/python3.11",
     .script = "/opt/app/main.py",
     .scriptPath = "/opt/app/main.py"},
    {.id = "python3.11", .isShown = false, .exec = "/usr/bin/python3.11"},
    // Two entries of one program.
    {.id = "org.example.Writer", .exec = "/usr/lib/office/soffice"},
    {.id = "org.example.Calc", .exec = "/usr/lib/office/soffice"},
    // Their program as Exec, and a TryExec of its own.
    {.id = "org.example.Impress",
     .exec = "/usr/lib/office/soffice",
     .tryExec = "/usr/lib/office/simpress"},
    // Exec's program not found, TryExec's found.
    {.id = "org.example.OnlyTried", .tryExec = "/usr/bin/only-tried"},
    // A script named by a word that names no file.
    {.id = "org.example.Bare", .exec = "/usr/bin/python3.11", .script = "bare.py"},
    // A script named through a link.
    {.id = "org.example.Linked",
     .exec = "/usr/bin/python3.11",
     .script = "/opt/link/main.py",
     .scriptPath = "/opt/app/real.py"},
};

TEST(DesktopIndex, TellsWhichEntryLaunchesAProcess) {
  const DesktopIndex index = makeIndex(kEntries);
  const struct {
    const char* name;
    const char* id;
    ProcessFacts process;
    bool launches;
  } kCases[] = {
      {"its Exec program", "org.example.Call", runs("/usr/bin/call"), true},
      {"another program", "org.example.Call", runs("/usr/bin/other"), false},
      {"an executable that cannot be used", "org.example.Call", runs(""), false},
      {"its TryExec program", "org.example.Tried", runs("/usr/lib/tried/tried"), true},
      {"the script's interpreter running the script", "org.example.PyApp",
       runs("/usr/bin/python3.11", {"/usr/bin/pyapp"}, {"/usr/bin/pyapp"}), true},
      {"the script's interpreter running another script", "org.example.PyApp",
       runs("/usr/bin/python3.11", {"other.py"}, {"/home/u/other.py"}), false},
      {"the interpreter running the entry's script", "org.example.Script",
       runs("/usr/bin/python3.11", {"/opt/app/main.py"}, {"/opt/app/main.py"}), true},
      {"the interpreter running the script from its folder", "org.example.Script",
       runs("/usr/bin/python3.11", {"main.py"}, {"/opt/app/main.py"}), true},
      {"the interpreter running another script", "org.example.Script",
       runs("/usr/bin/python3.11", {"/home/u/record.py"}, {"/home/u/record.py"}), false},
      {"an ID that is not installed", "org.example.Gone", runs("/usr/bin/call"), false},
      {"its TryExec program beside a shared Exec", "org.example.Impress",
       runs("/usr/lib/office/simpress"), true},
      {"another entry's TryExec program", "org.example.Writer", runs("/usr/lib/office/simpress"),
       false},
      {"its TryExec program, Exec's not found", "org.example.OnlyTried",
       runs("/usr/bin/only-tried"), true},
      {"the interpreter running the script it names", "org.example.Bare",
       runs("/usr/bin/python3.11", {"bare.py"}), true},
      {"the interpreter running another script", "org.example.Bare",
       runs("/usr/bin/python3.11", {"other.py"}, {"/home/u/bare.py"}), false},
      {"the interpreter running the script through its link", "org.example.Linked",
       runs("/usr/bin/python3.11", {"/opt/link/main.py"}, {"/opt/app/real.py"}), true},
      {"the interpreter running the linked script by another name", "org.example.Linked",
       runs("/usr/bin/python3.11", {"real.py"}, {"/opt/app/real.py"}), true},
      {"the interpreter running a script where the link is", "org.example.Linked",
       runs("/usr/bin/python3.11", {"main.py"}, {"/opt/link/main.py"}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.doesLaunch(c.id, c.process), c.launches);
  }
}

TEST(DesktopIndex, FindsTheOneShownEntryWhoseOwnProgramIsTheExecutable) {
  const DesktopIndex index = makeIndex(kEntries);
  const struct {
    const char* name;
    ProcessFacts process;
    std::optional<std::string_view> id;
  } kCases[] = {
      {"one entry", runs("/usr/bin/call"), "org.example.Call"},
      {"two entries", runs("/usr/lib/office/soffice"), std::nullopt},
      {"none", runs("/usr/bin/other"), std::nullopt},
      // TryExec and "#!" scripts are not an entry's own program.
      {"a TryExec program", runs("/usr/lib/tried/tried"), std::nullopt},
      {"an interpreter of a script entry",
       runs("/usr/bin/python3.11", {"/usr/bin/pyapp"}, {"/usr/bin/pyapp"}), std::nullopt},
      // The hidden python3.11 entry leaves the script entry the only one, for its script alone.
      {"the interpreter on the entry's script",
       runs("/usr/bin/python3.11", {"/opt/app/main.py"}, {"/opt/app/main.py"}),
       "org.example.Script"},
      {"the interpreter on another script",
       runs("/usr/bin/python3.11", {"/home/u/record.py"}, {"/home/u/record.py"}), std::nullopt},
      {"an executable that cannot be used", runs(""), std::nullopt},
      {"a TryExec program, Exec's not found", runs("/usr/bin/only-tried"), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.findOnlyLauncher(c.process), c.id);
  }
}

// A repeated ID is ignored, not merged or replaced, so the order of add() calls decides which
// entry counts.
TEST(DesktopIndex, KeepsTheFirstEntryOfAnIdAndAnswersOnlyOnceSealed) {
  DesktopIndex index;
  index.add({.id = "org.example.Call", .exec = "/usr/bin/call"});
  index.add({.id = "org.example.Call", .exec = "/usr/bin/other"});
  EXPECT_FALSE(index.isInstalled("org.example.Call")) << "not sealed yet";
  index.seal();
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.isInstalled("org.example.Call"));
  EXPECT_TRUE(index.doesLaunch("org.example.Call", runs("/usr/bin/call")));
  // The size alone would not show which of the two was kept; that /usr/bin/other is not launched
  // proves it was the first.
  EXPECT_FALSE(index.doesLaunch("org.example.Call", runs("/usr/bin/other")));
  // An ID must match in full, so the leading part of an installed one is not enough.
  EXPECT_FALSE(index.isInstalled("org.example"));
  EXPECT_FALSE(index.isInstalled(""));
}

// Every file of an ID counts, whatever it gives: one with no installed entry too, and the
// folders of an ID's files are kept once each, in the order added.
TEST(DesktopIndex, KnowsEveryFileOfAnId) {
  DesktopIndex index;
  index.addEntryFile("org.example.Hidden", 2);
  index.add({.id = "org.example.Call", .exec = "/usr/bin/call"});
  index.addEntryFile("org.example.Call", 0);
  index.addEntryFile("org.example.Call", 3);
  index.addEntryFile("org.example.Call", 0);
  index.addEntryFile("org.example.Hidden", 1);
  index.seal();
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.countEntryFiles(), 4u);
  EXPECT_TRUE(index.hasEntryFile("org.example.Hidden"));
  EXPECT_FALSE(index.isInstalled("org.example.Hidden"));
  EXPECT_TRUE(index.hasEntryFile("org.example.Call"));
  EXPECT_FALSE(index.hasEntryFile("org.example.Gone"));
  EXPECT_EQ(index.listEntryFiles("org.example.Call"), (std::vector<FolderNumber>{0, 3}));
  EXPECT_EQ(index.listEntryFiles("org.example.Hidden"), (std::vector<FolderNumber>{2, 1}));
  EXPECT_EQ(index.listIdsIn(1), std::vector<std::string>{"org.example.Hidden"});
}

TEST(DesktopIndex, ChangesInPlaceOnceSealed) {
  DesktopIndex index;
  for (const char* id : {"b", "d"}) {
    index.addEntryFile(id, 0);
    index.add({.id = id, .exec = "/usr/bin/" + std::string(id)});
  }
  index.seal();
  index.addEntryFile("a", 1);
  index.addEntryFile("c", 1);
  index.addEntryFile("e", 1);
  EXPECT_EQ(index.size(), 2u) << "a file alone installs nothing";
  const InstalledEntry c{.id = "c", .isShown = false, .exec = "/usr/bin/c"};
  index.setEntry("c", &c);
  EXPECT_TRUE(index.doesLaunch("c", runs("/usr/bin/c")));
  EXPECT_EQ(index.findOnlyLauncher(runs("/usr/bin/c")), std::nullopt) << "not shown";
  EXPECT_EQ(index.findOnlyLauncher(runs("/usr/bin/d")), "d");
  index.setEntry("d", nullptr);
  EXPECT_FALSE(index.isInstalled("d"));
  EXPECT_TRUE(index.hasEntryFile("d"));
  EXPECT_EQ(index.findOnlyLauncher(runs("/usr/bin/d")), std::nullopt);
  const InstalledEntry gone{.id = "gone", .exec = "/usr/bin/gone"};
  index.setEntry("gone", &gone);
  EXPECT_FALSE(index.hasEntryFile("gone")) << "an ID without files takes no entry";

  index.addEntryFile("b", 2);
  index.removeEntryFile("b", 0);
  EXPECT_TRUE(index.doesLaunch("b", runs("/usr/bin/b"))) << "its entry stays until set";
  EXPECT_EQ(index.listEntryFiles("b"), std::vector<FolderNumber>{2});
  index.removeEntryFile("b", 5);
  index.removeEntryFile("b", 2);
  EXPECT_FALSE(index.hasEntryFile("b")) << "its last file gone";
  EXPECT_FALSE(index.isInstalled("b"));
  EXPECT_EQ(index.size(), 1u);
  for (const char* id : {"a", "c", "d", "e"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(index.hasEntryFile(id));
  }
}

// An entry set again and again leaves its old texts behind; they are dropped before they are
// many, and the index holds no more than what it holds now needs.
// Sealed, the index holds its records and texts and no room for more: it is kept for as long as
// the monitor runs.
TEST(DesktopIndex, HoldsNoRoomBeyondItsEntriesOnceSealed) {
  DesktopIndex index(readInterpretersFrom({}));
  std::size_t textBytes = 1;  // the empty text
  constexpr std::size_t kEntries = 1000;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const InstalledEntry entry{.id = "org.example.App" + std::to_string(i),
                               .exec = "/usr/bin/app" + std::to_string(i)};
    index.add(entry);
    // The ID, and the programs as a pair: Exec's, then an empty TryExec.
    textBytes += entry.id.size() + 1 + entry.exec.size() + 2;
  }
  index.seal();
  EXPECT_EQ(index.size(), kEntries);
  // 16 bytes a record. Tables and texts grown by half their size each time hold a lot more.
  EXPECT_LE(index.readHeldBytes(), textBytes + kEntries * 16);
}

TEST(DesktopIndex, HoldsNoTextsNoLongerUsed) {
  DesktopIndex index(readInterpretersFrom({}));
  for (int i = 0; i < 100; ++i) {
    const std::string id = "org.example.App" + std::to_string(i);
    index.addEntryFile(id, 0);
    if (i % 10 == 0) index.addEntryFile(id, 1);
    index.add({.id = id, .exec = "/usr/bin/app" + std::to_string(i)});
  }
  index.seal();
  const std::size_t held = index.readHeldBytes();
  for (int round = 0; round < 1000; ++round) {
    const std::string name = "/opt/round" + std::to_string(round) + std::string(200, 'x');
    const InstalledEntry entry{
        .id = "org.example.App7", .exec = name, .tryExec = name + "-tried", .script = name};
    index.setEntry("org.example.App7", &entry);
    EXPECT_TRUE(index.doesLaunch("org.example.App7", runs(entry.exec, {name})));
    EXPECT_TRUE(index.doesLaunch("org.example.App7", runs(entry.tryExec, {name})));
    EXPECT_FALSE(index.doesLaunch("org.example.App7", runs(entry.tryExec)));
  }
  EXPECT_LT(index.readHeldBytes(), held + 8 * 1024);
  EXPECT_EQ(index.listEntryFiles("org.example.App10"), (std::vector<FolderNumber>{0, 1}));
  EXPECT_EQ(index.listIdsIn(1).size(), 10u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(index.doesLaunch("org.example.App" + std::to_string(i),
                               runs("/usr/bin/app" + std::to_string(i))),
              i != 7);
  }
}

}  // namespace
}  // namespace aim::naming
