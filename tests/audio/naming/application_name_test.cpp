// The naming rule as tables of facts: units a process lies in, executables and the IDs their
// clients declare, and clients whose process was not found.
#include "audio/naming/application_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/naming/script_interpreters.h"

namespace aim::naming {
namespace {

// Valid UTF-8 without control bytes, so that length is the one thing that can get it refused.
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
  };
  // The first path of each pair is a script and the second the program its #! line runs. A process
  // of org.example.PyApp therefore shows /usr/bin/python3.11 as its executable, and its arguments
  // have to tell which script it runs.
  DesktopIndex index(readInterpretersFrom({{"/usr/bin/chromium", "/usr/bin/dash"},
                                           {"/usr/bin/pyapp", "/usr/bin/python3.11"},
                                           {"/usr/bin/editor", "/usr/bin/python3.11"}}));
  // All entries go in before the seal. isInstalled stays false until seal() has run, so an
  // unsealed index would make every declared ID look like one no application has.
  for (const InstalledEntry& entry : kEntries) index.add(entry);
  index.seal();
  return index;
}

// The origin is the first program of the unit and need not be the process itself. When they
// differ, the unit's entry has to launch the process before its ID is taken. The arguments stay
// empty, so a row about a script builds its facts by hand.
ProcessFacts inUnit(std::string executable, std::string unit, std::string origin) {
  return {.executable = std::move(executable),
          .unit = std::move(unit),
          .unitOriginExecutable = std::move(origin)};
}

// One text serves as the argument and as its resolved path, which fits absolute script paths only.
// No unit is set, so the executable, its script and what the client declares decide the name.
ProcessFacts running(std::string executable, std::string script = {}) {
  ProcessFacts process{.executable = std::move(executable)};
  if (!script.empty()) {
    process.arguments = {script};
    process.argumentPaths = {script};
  }
  return process;
}

// Each row declares only the binary pacat, so an ID in the expected column comes from the process.
// In app-gnome-org.example\x2dRec-12.scope the launcher's prefix and the number go, \x2d becomes a
// hyphen, and org.example-Rec is looked up. An ID without an entry is dropped, and so is the
// terminal's ID for a recorder that is neither the unit's origin nor launched by the terminal's
// entry.
TEST(ApplicationName, NamesAProcessByTheUnitALauncherStartedIt) {
  const DesktopIndex installed = makeInstalled();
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
         // The process equals the unit's origin, yet the editor must not give it its name: the
         // editor is itself a script, so both show as python3.11 and equal paths prove nothing. No
         // shown entry runs /home/u/record.py, which leaves the executable's file name.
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
       inUnit("", "snap.firefox.firefox-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", ""),
       "firefox_firefox"},
      {"a snap whose app has none",
       inUnit("", "snap.zoom.zoom-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", ""), "zoom"},
      {"a Flatpak, whatever its unit",
       [] {
         // The unit names an installed entry, and still the Flatpak ID wins. It needs no entry of
         // its own, as org.example.Flat is not in the index.
         ProcessFacts process = inUnit("", "app-gnome-org.example.Recorder-1.scope", "");
         process.flatpakId = "org.example.Flat";
         return process;
       }(),
       "org.example.Flat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The executable's file name comes before the declared binary: the editor row expects
    // python3.11 although pacat is declared. The two Chromium rows reach the same text by
    // different routes, first the entry's ID, then the file name of /usr/lib/chromium/chromium.
    EXPECT_EQ(chooseApplicationName({.binary = "pacat"}, &c.process, installed), c.expected);
  }
}

// The rows fix an order. A declared ID wins when its own entry launches the process, which picks
// org.example.Writer out of two soffice entries. Next comes the only shown entry for the
// executable, then a declared ID that no application has, then the file name. An installed ID
// whose entry does not launch the process is passed over, so pacat cannot call itself
// org.example.Victim.
TEST(ApplicationName, NamesAProcessByTheEntryThatLaunchesItsExecutable) {
  const DesktopIndex installed = makeInstalled();
  const struct {
    const char* name;
    ProcessFacts process;
    // A std::string because one row holds a NUL: built with length 7 it keeps all of org\0bad,
    // where a char pointer would end at org.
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
    EXPECT_EQ(chooseApplicationName({.id = c.declared, .binary = "pacat"}, &c.process, installed),
              c.expected);
  }
}

// Without a process nothing can confirm a claim, so an installed application's ID is passed over
// for the binary. An ID that is too long or not UTF-8 is treated differently: the result is empty
// although a valid binary is declared, so callers must expect an empty name.
TEST(ApplicationName, NamesAClientWithoutAProcessOnlyByWhatNamesNoInstalledApplication) {
  const DesktopIndex installed = makeInstalled();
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
  // This is the only entry for /usr/bin/long, so its ID would name both processes below if it were
  // short enough. Each refused name passes the choice on to the next fact, down to the file name
  // long, and for a file name of 300 bytes to the declared binary.
  installed.add({.id = kOverlongId, .exec = "/usr/bin/long"});
  installed.seal();
  ProcessFacts flatpak = running("/usr/bin/long");
  flatpak.flatpakId = "org.bad\xff";
  ProcessFacts unit = inUnit("/usr/bin/long", "app-" + kOverlongId + "-1.scope", "/usr/bin/long");
  for (const ProcessFacts* process : {&flatpak, &unit}) {
    EXPECT_EQ(chooseApplicationName({}, process, installed), "long");
  }
  const ProcessFacts longExecutable = running("/usr/bin/" + std::string(300, 'p'));
  EXPECT_EQ(chooseApplicationName({.binary = "pacat"}, &longExecutable, installed), "pacat");
}

}  // namespace
}  // namespace aim::naming
