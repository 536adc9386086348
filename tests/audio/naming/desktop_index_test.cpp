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

// Two tests read this list. Writer and Calc must keep the same exec path and python3.11 must stay
// hidden, because the rows on two entries and on the interpreter rest on that.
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
};

// doesLaunch is asked about one given ID and accepts more than the Exec program: the TryExec
// program counts, and so does an interpreter, provided it runs the entry's own script. For
// org.example.PyApp, python3.11 on /usr/bin/pyapp matches and on /home/u/other.py does not. The
// resolved path decides, so main.py started in its folder matches as well.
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.doesLaunch(c.id, c.process), c.launches);
  }
}

// findOnlyLauncher starts from the process alone and is stricter than doesLaunch: the TryExec and
// pyapp processes accepted above give nullopt here. Two shown entries for soffice also give
// nullopt instead of the first one, so a caller must be ready for no answer even when entries
// exist.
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

}  // namespace
}  // namespace aim::naming
