// The naming rule as tables of facts: units a process lies in, executables and the IDs their
// clients declare, and clients whose process was not found.
#include "audio/naming/application_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/naming/script_interpreters.h"

namespace aim::naming {
namespace {

// Built at run time, not as a literal, so that its length can be read off: 4 bytes of "org." and
// 252 of filler. The rows below expect a name of this length to be turned down wherever it comes
// from: a declared ID, a unit or an installed entry.
const std::string kOverlongId = "org." + std::string(252, 'x');  // 256 bytes

DesktopIndex makeInstalled() {
  const InstalledEntry kEntries[] = {
      {.id = "org.example.Recorder", .exec = "/usr/bin/recorder"},
      {.id = "org.example-Rec", .exec = "/usr/bin/rec"},
      {.id = "org.gnome.Terminal", .exec = "/usr/bin/gnome-terminal"},
      // Debian's Chromium: a wrapper script that execs the browser.
      {.id = "chromium", .exec = "/usr/bin/chromium"},
      {.id = "firefox-esr", .exec = "/usr/lib/firefox-esr/firefox-esr"},
      {.id = "org.example.Victim", .exec = "/usr/bin/victim"},
      {.id = "org.example.PyApp", .exec = "/usr/bin/pyapp"},
      // An editor written in Python, whose unit holds the programs it runs.
      {.id = "org.example.Editor", .exec = "/usr/bin/editor"},
      {.id = "org.example.Script",
       .exec = "/usr/bin/python3.11",
       .script = "/opt/app/main.py",
       .scriptPath = "/opt/app/main.py"},
      {.id = "python3.11", .isShown = false, .exec = "/usr/bin/python3.11"},
      {.id = "org.example.Writer", .exec = "/usr/lib/office/soffice"},
      {.id = "org.example.Calc", .exec = "/usr/lib/office/soffice"},
      {.id = "firefox_firefox", .exec = "/snap/bin/firefox"},
      {.id = "org.example.Quiet", .isShown = false, .exec = "/home/u/bin/org.example.Quiet"},
  };
  // Pairs a launched file with the interpreter that runs it. The index gets them before any entry
  // is added. With /usr/bin/pyapp paired to python3.11, a process that runs python3.11 with the
  // script /usr/bin/pyapp can be matched to org.example.PyApp, although the entry never mentions
  // python3.11.
  DesktopIndex index(readInterpretersFrom({{"/usr/bin/chromium", "/usr/bin/dash"},
                                           {"/usr/bin/pyapp", "/usr/bin/python3.11"},
                                           {"/usr/bin/editor", "/usr/bin/python3.11"}}));
  for (const InstalledEntry& entry : kEntries) index.add(entry);
  // Files of IDs that install no application: hidden, or shadowed by a user's file that is.
  index.addEntryFile("org.example.Hidden", 0);
  // Sealing comes after the last entry and entry file have been added, and before any lookup. The
  // other indexes in these tests keep the same order.
  index.seal();
  return index;
}

// In these tables, a program under /usr is the system's (only root may change it), and any other
// is not.
bool isSystemPath(const std::string& executable) { return executable.starts_with("/usr/"); }

// Gives a process with a unit but no arguments. A row that needs both a unit and a script starts
// from running() and sets the unit fields itself.
ProcessFacts inUnit(std::string executable, std::string unit, std::string origin) {
  // Worked out before the return, because the initializer there moves the string away first; a
  // check made after that move would look at a moved-from string.
  const bool isSystem = isSystemPath(executable);
  return {.executable = std::move(executable),
          .isSystemExecutable = isSystem,
          .unit = std::move(unit),
          .unitOriginExecutable = std::move(origin)};
}

// Gives a process that lies in no unit, so only its executable, its script and what its client
// declares can name it.
ProcessFacts running(std::string executable, std::string script = {}) {
  ProcessFacts process{.executable = std::move(executable)};
  // Reads the member, since the parameter has already been moved from.
  process.isSystemExecutable = isSystemPath(process.executable);
  // Without a script both lists stay empty, rather than holding one empty argument. With one, the
  // argument and its path are the same string, so these scripts must be given as absolute paths.
  if (!script.empty()) {
    process.arguments = {script};
    process.argumentPaths = {script};
  }
  return process;
}

TEST(ApplicationName, NamesAProcessByTheUnitALauncherStartedIt) {
  const DesktopIndex installed = makeInstalled();
  // The rows differ in whether the unit's ID has an entry and whether the unit's first program or
  // the process itself fits it. In the escaped row, \x2d stands for a hyphen, so
  // org.example\x2dRec is looked up as org.example-Rec; the hyphens left bare separate the parts
  // of the unit's name.
  const struct {
    const char* name;
    ProcessFacts process;
    const char* expected;
  } kCases[] = {
      {"the launcher's unit, its entry installed",
       inUnit("/usr/bin/pacat", "app-gnome-org.example.Recorder-12.scope", "/usr/bin/pacat"),
       "org.example.Recorder"},
      {"an escaped ID",
       inUnit("/usr/bin/pacat", "app-gnome-org.example\\x2dRec-12.scope", "/usr/bin/pacat"),
       "org.example-Rec"},
      {"a service with an instance",
       inUnit("/usr/bin/pacat", "app-org.example.Recorder@a1b2.service", "/usr/bin/pacat"),
       "org.example.Recorder"},
      {"a program the unit's entry launches, not its first",
       inUnit("/usr/bin/recorder", "app-gnome-org.example.Recorder-12.scope", "/usr/bin/sh"),
       "org.example.Recorder"},
      {"the unit's ID without its entry",
       inUnit("/usr/bin/pacat", "app-gnome-org.example.Missing-12.scope", "/usr/bin/pacat"),
       "pacat"},
      {"a terminal tab's own scope",
       inUnit("/usr/bin/pacat", "vte-spawn-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope",
              "/usr/bin/bash"),
       "pacat"},
      {"a recorder in the terminal's own unit",
       inUnit("/usr/bin/pacat", "app-gnome-org.gnome.Terminal-5.scope",
              "/usr/libexec/gnome-terminal-server"),
       "pacat"},
      {"a recorder its own launcher named, in the terminal's unit",
       inUnit("/usr/bin/recorder", "app-gnome-org.gnome.Terminal-5.scope",
              "/usr/libexec/gnome-terminal-server"),
       "org.example.Recorder"},
      {"a script an editor runs, in the editor's unit",
       [] {
         // The editor's entry also leads to python3.11, through its interpreter, so the executable
         // alone would fit the unit's entry. The script is what differs: record.py is not
         // /usr/bin/editor, and the process keeps the name of its executable.
         ProcessFacts process = running("/usr/bin/python3.11", "/home/u/record.py");
         process.unit = "app-gnome-org.example.Editor-4.scope";
         process.unitOriginExecutable = "/usr/bin/python3.11";
         return process;
       }(),
       "python3.11"},
      {"Chromium's browser child in the unit its wrapper was started in",
       inUnit("/usr/lib/chromium/chromium", "app-gnome-chromium-3310.scope",
              "/usr/lib/chromium/chromium"),
       "chromium"},
      {"Chromium in the unit it makes itself, which has no entry",
       inUnit("/usr/lib/chromium/chromium", "app-org.chromium.Chromium-3319.scope",
              "/usr/lib/chromium/chromium"),
       "chromium"},
      {"Firefox in its launcher's unit",
       inUnit("/usr/lib/firefox-esr/firefox-esr", "app-gnome-firefox\\x2desr-901.scope",
              "/usr/lib/firefox-esr/firefox-esr"),
       "firefox-esr"},
      {"no unit", running("/usr/bin/pacat"), "pacat"},
      {"a snap whose app has its entry",
       [] {
         // The executable is empty here and the path is given as the sandbox's own. The unit's
         // snap and app, firefox and firefox, joined by an underscore make the entry ID
         // firefox_firefox, which is installed.
         ProcessFacts process =
             inUnit("", "snap.firefox.firefox-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", "");
         process.sandboxExecutable = "/snap/firefox/4848/usr/lib/firefox/firefox";
         return process;
       }(),
       "firefox_firefox"},
      {"a snap whose app has none",
       [] {
         // No entry is called zoom_zoom, so the name expected is plain zoom. It cannot come from
         // the client, which declares pacat.
         ProcessFacts process =
             inUnit("", "snap.zoom.zoom-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", "");
         process.sandboxExecutable = "/snap/zoom/225/zoom/zoom";
         return process;
       }(),
       "zoom"},
      {"a classic snap, which shares the monitor's view",
       inUnit("/snap/zoom/225/zoom/zoom",
              "snap.zoom.zoom-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", ""),
       "zoom"},
      {"a Flatpak, whatever its unit",
       [] {
         // The unit names org.example.Recorder, which is installed, yet the Flatpak ID wins. That
         // ID needs no entry: org.example.Flat is not in the index.
         ProcessFacts process = inUnit("", "app-gnome-org.example.Recorder-1.scope", "");
         process.flatpakId = "org.example.Flat";
         return process;
       }(),
       "org.example.Flat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No ID is declared, so an expected application ID can come only from the process or its unit.
    // The declared binary does not outrank the executable: the editor's script row expects
    // python3.11, not pacat.
    EXPECT_EQ(chooseApplicationName({.binary = "pacat"}, &c.process, installed), c.expected);
  }
}

TEST(ApplicationName, NamesAProcessByTheEntryThatLaunchesItsExecutable) {
  const DesktopIndex installed = makeInstalled();
  const struct {
    const char* name;
    ProcessFacts process;
    // A std::string, because one row holds a NUL: its 7 bytes are "org", the NUL and "bad". As a C
    // string it would end after "org" and the row would test an ordinary short ID.
    std::string declared;
    const char* expected;
  } kCases[] = {
      {"one entry", running("/usr/bin/recorder"), "", "org.example.Recorder"},
      {"two entries", running("/usr/lib/office/soffice"), "", "soffice"},
      {"none", running("/usr/bin/pacat"), "", "pacat"},
      {"only a NoDisplay one", running("/usr/bin/python3.11", "/home/u/record.py"), "",
       "python3.11"},
      {"an entry running the same script", running("/usr/bin/python3.11", "/opt/app/main.py"), "",
       "org.example.Script"},
      {"a declared ID its entry confirms", running("/usr/lib/office/soffice"), "org.example.Writer",
       "org.example.Writer"},
      {"a declared ID confirmed through its entry's #! line",
       running("/usr/bin/python3.11", "/usr/bin/pyapp"), "org.example.PyApp", "org.example.PyApp"},
      {"a declared ID whose script is not the one running",
       running("/usr/bin/python3.11", "/home/u/record.py"), "org.example.PyApp", "python3.11"},
      {"a declared ID that another installed application has", running("/usr/bin/pacat"),
       "org.example.Victim", "pacat"},
      {"a declared ID no application has", running("/usr/bin/pacat"), "org.example.Call",
       "org.example.Call"},
      {"a declared ID no application has, for a program with an entry",
       running("/usr/bin/recorder"), "org.example.Call", "org.example.Recorder"},
      {"a declared ID that is not UTF-8", running("/usr/bin/pacat"), "org.bad\xff", "pacat"},
      {"a declared ID with a NUL", running("/usr/bin/pacat"), std::string("org\0bad", 7), "pacat"},
      {"a declared ID too long", running("/usr/bin/pacat"), kOverlongId, "pacat"},
      {"an executable that cannot be used", running(""), "org.example.Victim", "pacat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The binary is the last resort. In the row with an empty executable the declared ID belongs
    // to an installed application that nothing confirms, so pacat is all that is left.
    EXPECT_EQ(chooseApplicationName({.id = c.declared, .binary = "pacat"}, &c.process, installed),
              c.expected);
  }
}

TEST(ApplicationName, NamesAClientWithoutAProcessOnlyByWhatNamesNoInstalledApplication) {
  const DesktopIndex installed = makeInstalled();
  // An ID that is well formed but belongs to an installed application gives way to the binary. An
  // ID that is not UTF-8 or is too long ends in an empty name even beside a usable binary, unlike
  // in the table above, where a process was found and its executable still gave pacat.
  const struct {
    const char* name;
    DeclaredIdentity declared;
    const char* expected;
  } kCases[] = {
      {"an ID no application has",
       {.id = "org.example.Call", .binary = "pacat"},
       "org.example.Call"},
      {"another installed application's ID",
       {.id = "org.example.Victim", .binary = "pacat"},
       "pacat"},
      {"an installed application's ID, no executable name", {.id = "org.example.Victim"}, ""},
      {"an ID that is not UTF-8", {.id = "org.bad\xff", .binary = "pacat"}, ""},
      {"an ID too long", {.id = kOverlongId, .binary = "pacat"}, ""},
      {"an executable name alone", {.binary = "pacat"}, "pacat"},
      {"an executable name that is not UTF-8", {.binary = "pa\xff"}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseApplicationName(c.declared, nullptr, installed), c.expected);
  }
}

TEST(ApplicationName, TakesOnlyWritableNamesFromAnyFact) {
  DesktopIndex installed;
  // The entry launches the very executable used below, so both the unit and the executable lead to
  // an ID that is too long, and both have to be passed over.
  installed.add({.id = kOverlongId, .exec = "/usr/bin/long"});
  installed.seal();
  ProcessFacts flatpak = running("/usr/bin/long");
  flatpak.flatpakId = "org.bad\xff";
  ProcessFacts unit = inUnit("/usr/bin/long", "app-" + kOverlongId + "-1.scope", "/usr/bin/long");
  for (const ProcessFacts* process : {&flatpak, &unit}) {
    // Nothing is declared, so "long" can come only from the last part of the executable's path.
    EXPECT_EQ(chooseApplicationName({}, process, installed), "long");
  }
  // Here the last part of the path is itself 300 bytes. It is not cut to fit; the declared binary
  // is used in its place.
  const ProcessFacts longExecutable = running("/usr/bin/" + std::string(300, 'p'));
  EXPECT_EQ(chooseApplicationName({.binary = "pacat"}, &longExecutable, installed), "pacat");
}

// The cheap ways for a program of the user's to pass for another installed application, each
// with what it is named now, beside what must stay as it is.
TEST(ApplicationName, LetsNoProgramPassForAnotherApplicationUnconfirmed) {
  const DesktopIndex installed = makeInstalled();
  // Stands for a process whose executable cannot be used from outside. The rows pass an empty
  // path, and at most the path seen in its own view; isSystemExecutable is left unset.
  const auto inOwnView = [](std::string executable, std::string sandboxExecutable = {}) {
    ProcessFacts process{.sandboxExecutable = std::move(sandboxExecutable)};
    process.executable = std::move(executable);
    return process;
  };
  // Shared by three rows, so that only the program's place decides. A program under /snap/firefox/
  // confirms the unit; one under /snap/firefoxx/ does not, though its path begins with the same
  // letters, nor does one in the home.
  const std::string snapUnit = "snap.firefox.firefox-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope";
  // Three outcomes recur. A program outside /usr whose file name is another application's ID is
  // named by its whole path. A bare declared name that belongs to an application, with no
  // executable to check it against, gets the prefix "unconfirmed/". A name no application has
  // stays as it is. IDs of hidden entries count as taken too.
  const struct {
    const char* name;
    // No process and a process without a usable executable are separate cases: the first reaches
    // the call as a null pointer, the second as facts with an empty path.
    std::optional<ProcessFacts> process;  // none: no process found
    DeclaredIdentity declared;
    std::string expected;
  } kCases[] = {
      {"a copy saved under another application's ID",
       running("/home/u/.local/bin/firefox-esr"),
       {.binary = "firefox-esr"},
       "/home/u/.local/bin/firefox-esr"},
      {"a copy saved under a reverse-DNS ID",
       running("/home/u/.local/bin/org.example.Victim"),
       {},
       "/home/u/.local/bin/org.example.Victim"},
      {"a copy saved under the ID of a hidden entry",
       running("/home/u/bin/org.example.Hidden"),
       {},
       "/home/u/bin/org.example.Hidden"},
      {"the ID of a hidden entry, declared",
       running("/usr/bin/pacat"),
       {.id = "org.example.Hidden", .binary = "pacat"},
       "pacat"},
      {"the system's program named as its entry, which runs a wrapper script",
       running("/usr/lib/chromium/chromium"),
       {.binary = "chromium"},
       "chromium"},
      {"the same name, a copy in the home",
       running("/home/u/chromium/chromium"),
       {.binary = "chromium"},
       "/home/u/chromium/chromium"},
      {"its own name, which no application has",
       running("/home/u/bin/recorder-x"),
       {},
       "recorder-x"},
      {"its own name, whose entry menus do not show but launches it",
       running("/home/u/bin/org.example.Quiet"),
       {},
       "org.example.Quiet"},
      {"a process in a view of its own, claiming an application",
       inOwnView(""),
       {.id = "org.example.Victim", .binary = "victim"},
       "victim"},
      {"a process in a view of its own, under an application's name",
       inOwnView(""),
       {.binary = "firefox-esr"},
       "unconfirmed/firefox-esr"},
      {"no process, under an application's name",
       std::nullopt,
       {.binary = "firefox-esr"},
       "unconfirmed/firefox-esr"},
      {"no process, under the name of a hidden entry",
       std::nullopt,
       {.binary = "org.example.Hidden"},
       "unconfirmed/org.example.Hidden"},
      {"no process, under a name like a path, which no application has",
       std::nullopt,
       {.id = "/usr/lib/firefox-esr/firefox-esr", .binary = "pacat"},
       "/usr/lib/firefox-esr/firefox-esr"},
      {"no process, under an application's name too long to mark",
       std::nullopt,
       {.binary = std::string(250, 'a')},
       ""},
      {"a snap's unit, its program the snap's own",
       [&] {
         ProcessFacts process = inOwnView("", "/snap/firefox/4848/usr/lib/firefox/firefox");
         process.unit = snapUnit;
         return process;
       }(),
       {.binary = "firefox"},
       "firefox_firefox"},
      {"a snap's unit, its program another snap's",
       [&] {
         // The extra x is the point: a comparison that stopped before the slash after the snap's
         // name would take this program for firefox's own.
         ProcessFacts process = inOwnView("", "/snap/firefoxx/1/recorder");
         process.unit = snapUnit;
         return process;
       }(),
       {.binary = "recorder"},
       "recorder"},
      {"a snap's unit made by the user, its program the user's",
       [&] {
         ProcessFacts process = running("/home/u/bin/recorder");
         process.unit = snapUnit;
         return process;
       }(),
       {.binary = "recorder"},
       "recorder"},
  };
  // An index of its own for the row with the 250-byte name. The prefix "unconfirmed/" adds 12
  // bytes and makes 262, more than the 256 already turned down above, so the result is empty,
  // neither cut nor left unmarked.
  DesktopIndex withLongId;
  withLongId.add({.id = std::string(250, 'a'), .exec = "/usr/bin/a"});
  withLongId.seal();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The length picks out that one row, so it must change together with the row's binary and the
    // entry's ID. Against the common index the name would belong to no application, and the row
    // would no longer test the mark.
    const DesktopIndex& index = c.declared.binary.size() == 250 ? withLongId : installed;
    EXPECT_EQ(
        chooseApplicationName(c.declared, c.process.has_value() ? &*c.process : nullptr, index),
        c.expected);
  }
}

}  // namespace
}  // namespace aim::naming
