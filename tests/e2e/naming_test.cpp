// The monitor program names each recorder as the desktop does, from its process: real recorders
// placed in hand-made launcher units, copies of them under names of their own, and desktop
// entries in the test's private data folders, on each path a recorder may take to the monitor
// (PulseAudio; on PipeWire a libpulse client served natively and through the pulse server, and a
// native client).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/monitor_session.h"
#include "support/cpu_wait.h"
#include "support/timed_check.h"
#include "support/units.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::kChangeTimeout;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kReadyTimeout;
using testing::MonitorSession;
using testing::Property;
using testing::Recorder;
using testing::ServerKind;
using testing::UserUnit;

// How a recorder reaches the monitor.
struct Path {
  const char* name;
  bool isNative = false;
  std::vector<std::string> monitorEnvironment;
};

// A bare program is found on the system's own folders, whatever PATH the tests run with.
const std::string kSearchPath = "PATH=/usr/bin:/bin";

std::vector<Path> listPaths(ServerKind kind) {
  std::vector<Path> paths = {{.name = "libpulse client", .monitorEnvironment = {kSearchPath}}};
  if (kind == ServerKind::pipeWire) {
    paths.push_back(
        {.name = "libpulse client, through the pulse server",
         .monitorEnvironment = {kSearchPath, "PIPEWIRE_REMOTE=/nonexistent/pipewire-0"}});
    paths.push_back(
        {.name = "native client", .isNative = true, .monitorEnvironment = {kSearchPath}});
  }
  return paths;
}

// A recorder to start: its program (empty: the harness's own), the unit it runs in (or none),
// and what its client declares.
struct RecorderSetup {
  std::string program;
  const UserUnit* unit = nullptr;
  std::vector<Property> clientProperties;
  std::vector<Property> streamProperties;
  // What runs the recorder when it is in no unit; empty: it runs as it is.
  std::vector<std::string> wrapper;
};

class NamingTest : public testing::ServerSessionTest {
 protected:
  void SetUp() override {
    ServerSessionTest::SetUp();
    if (HasFatalFailure()) return;
    cgroupRoot = testing::findWritableCgroupRoot(whyNoUnits);
  }

  // The data folder of XDG_DATA_DIRS that the harness gives its clients.
  std::string readDataFolder() const { return server.runtimeDirectory() + "/share"; }

  // Copies a program into the runtime folder under another name, so that it is an executable of
  // its own.
  std::string copyProgram(const std::string& from, const std::string& name) {
    const std::string to = server.runtimeDirectory() + "/bin/" + name;
    std::filesystem::create_directories(server.runtimeDirectory() + "/bin");
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }

  Recorder startRecorder(const Path& path, const RecorderSetup& setup) {
    const std::vector<std::string> wrapper =
        setup.unit == nullptr ? setup.wrapper : setup.unit->wrap({});
    if (path.isNative) {
      return server.startNativeRecorder({.clientProperties = setup.clientProperties,
                                         .streamProperties = setup.streamProperties,
                                         .wrapper = wrapper,
                                         .program = setup.program});
    }
    return server.startRecorder({.clientProperties = setup.clientProperties,
                                 .streamProperties = setup.streamProperties,
                                 .wrapper = wrapper,
                                 .program = setup.program});
  }

  // Starts the recorder, returns the one name the monitor's next line gives, and ends it.
  static std::string readName(ChildProcess& monitor, Recorder recorder) {
    if (recorder.waitUntilReady(kReadyTimeout) < 0) {
      ADD_FAILURE() << "the recorder did not start: " << recorder.readLastLine();
      return {};
    }
    return readNameOf(monitor, std::move(recorder.process()));
  }

  // The same for a program that says nothing when it records (parecord, pw-record).
  static std::string readNameOf(ChildProcess& monitor, ChildProcess program) {
    std::string line;
    if (!monitor.readLine(line, kChangeTimeout)) {
      ADD_FAILURE() << "no line for the recorder";
      return {};
    }
    EXPECT_TRUE(testing::isReportLine(line)) << line;
    const nlohmann::json inputs = nlohmann::json::parse(line, nullptr, false)["inputs"];
    program.stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    if (!inputs.is_array() || inputs.size() != 1) {
      ADD_FAILURE() << "not one name: " << line;
      return {};
    }
    return inputs[0].get<std::string>();
  }

  std::string cgroupRoot;
  std::string whyNoUnits;
};

std::string readBaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Units as launchers make them, with and without their entry, and units that are no launcher's,
// or a launcher's that did not start the recorder: a unit names only what its launcher started.
TEST_P(NamingTest, NamesARecorderByTheUnitItsLauncherStartedItIn) {
  if (cgroupRoot.empty()) GTEST_SKIP() << whyNoUnits;
  for (const char* id : {"org.example.Launched", "org.example-Dashed", "org.example.Service",
                         "org.example.Terminal"}) {
    ASSERT_TRUE(testing::installEntry(readDataFolder(), id, {"Exec=/usr/bin/sleep 1000"}));
  }
  struct Row {
    const char* name;
    std::string unit;      // empty: none
    bool hasOrigin;        // a program that the unit started before the recorder
    const char* expected;  // null: the recorder's executable's name
  };
  int next = 0;
  for (const Path& path : listPaths(GetParam().kind)) {
    SCOPED_TRACE(path.name);
    const std::string recorder = testing::readRecorderPath(path.isNative);
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    const std::string n = testing::makeUnitInstance(next++);
    const Row kRows[] = {
        {"the launcher's unit, its entry installed",
         "app-gnome-org.example.Launched-" + n + ".scope", false, "org.example.Launched"},
        {"an escaped ID", "app-gnome-org.example\\x2dDashed-" + n + ".scope", false,
         "org.example-Dashed"},
        {"a service with an instance", "app-org.example.Service@" + n + ".service", false,
         "org.example.Service"},
        {"the launcher's unit, no entry", "app-gnome-org.example.Unlisted-" + n + ".scope", false,
         nullptr},
        {"a terminal tab's scope", "vte-spawn-" + n + ".scope", false, nullptr},
        {"a recorder in a terminal's own unit", "app-gnome-org.example.Terminal-" + n + ".scope",
         true, nullptr},
        {"Chromium's own unit, which has no entry", "app-org.chromium.Chromium-" + n + ".scope",
         false, nullptr},
        {"no unit", "", false, nullptr},
    };
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.name);
      std::unique_ptr<UserUnit> unit;
      if (!row.unit.empty()) {
        unit = std::make_unique<UserUnit>(cgroupRoot, row.unit);
        ASSERT_TRUE(unit->isMade()) << row.unit;
      }
      ChildProcess origin;
      if (row.hasOrigin) {
        origin = server.startClient({"sleep", "1000"});
        ASSERT_TRUE(unit->adopt(origin.pid()));
      }
      const std::string name = readName(monitor, startRecorder(path, {.unit = unit.get()}));
      EXPECT_EQ(name, row.expected != nullptr ? row.expected : readBaseName(recorder));
    }
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// Copies of the recorder with one installed entry, two, none, or a NoDisplay one, each with and
// without an ID its client declares: an entry names the executable it launches, and a declared ID
// names the recorder only when its entry confirms it or no installed application has it.
TEST_P(NamingTest, NamesARecorderByTheEntryOfItsExecutableAndByADeclaredIdOnlyWhereItFits) {
  struct Row {
    const char* name;
    std::string program;
    std::vector<Property> clientProperties;
    std::vector<Property> streamProperties;
    std::string expected;
  };
  // Another application, which launches another program.
  ASSERT_TRUE(
      testing::installEntry(readDataFolder(), "org.example.Victim", {"Exec=/usr/bin/sleep 1000"}));
  for (const Path& path : listPaths(GetParam().kind)) {
    SCOPED_TRACE(path.name);
    // Each path has copies and entries of its own.
    const std::string prefix = path.isNative ? "native-" : "pulse-";
    const auto copy = [&](const std::string& name) {
      return copyProgram(testing::readRecorderPath(path.isNative), prefix + name);
    };
    const std::string one = copy("one"), two = copy("two"), hidden = copy("hidden"),
                      none = copy("none");
    const std::string oneId = prefix + "org.example.One", twoA = prefix + "org.example.TwoA",
                      twoB = prefix + "org.example.TwoB";
    const std::string data = readDataFolder();
    ASSERT_TRUE(testing::installEntry(data, oneId, {"Exec=" + one + " %U"}));
    ASSERT_TRUE(testing::installEntry(data, twoA, {"Exec=" + two}));
    ASSERT_TRUE(testing::installEntry(data, twoB, {"Exec=" + two + " --other"}));
    ASSERT_TRUE(
        testing::installEntry(data, prefix + "hidden", {"Exec=" + hidden, "NoDisplay=true"}));
    const Row kRows[] = {
        {"one entry", one, {}, {}, oneId},
        {"two entries", two, {}, {}, prefix + "two"},
        {"a NoDisplay entry", hidden, {}, {}, prefix + "hidden"},
        {"no entry", none, {}, {}, prefix + "none"},
        {"an ID declared and confirmed by its entry", two, {{"application.id", twoA}}, {}, twoA},
        {"an ID declared on the stream alone, confirmed",
         two,
         {},
         {{"application.id", twoB}},
         twoB},
        {"another application's ID declared",
         none,
         {{"application.id", "org.example.Victim"}},
         {},
         prefix + "none"},
        {"an ID no application has",
         none,
         {{"application.id", "org.example.Call"}},
         {},
         "org.example.Call"},
    };
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(readName(monitor, startRecorder(path, {.program = row.program,
                                                       .clientProperties = row.clientProperties,
                                                       .streamProperties = row.streamProperties})),
                row.expected);
    }
    // A declared ID that is no text no longer hides the recorder: its process names it.
    SCOPED_TRACE("an ID that is no text");
    const std::string badId("org.bad\xff", 8);
    testing::RecorderOptions options{.program = none};
    options.clientPropertyBytes = {{"application.id", badId}};
    Recorder recorder =
        path.isNative ? server.startNativeRecorder(
                            {.clientProperties = {{"application.id", badId}}, .program = none})
                      : server.startRecorder(options);
    EXPECT_EQ(readName(monitor, std::move(recorder)), prefix + "none");
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// The recording programs people use, named as the desktop names them: their multi-call
// executables by what they are, until an entry launches them; a Python program by its
// interpreter, unless its own entry (a script with a "#!" line) confirms the ID it declares. Each
// entry is installed while the monitor runs, and seen at the next recorder.
TEST_P(NamingTest, NamesRealProgramsAsTheDesktopDoes) {
  const std::string data = readDataFolder();
  const std::string script = testing::readPortAudioRecorderPath();
  const std::string python = std::filesystem::canonical("/usr/bin/python3").filename().string();
  const struct {
    const char* name;
    // Installed just before the program starts: an ID and its Exec line (none when empty).
    const char* entry;
    std::string exec;
    bool isPortAudio;
    std::vector<std::string> command;  // when not PortAudio
    std::vector<std::string> environment;
    std::string expected;
  } kRows[] = {
      {"parecord", "", "", false, {"parecord", "-d", "mic", "/dev/null"}, {}, "pacat"},
      {"parecord, once an entry launches it",
       "org.example.Parecord",
       "parecord %U",
       false,
       {"parecord", "-d", "mic", "/dev/null"},
       {},
       "org.example.Parecord"},
      // Debian ships no entry for its Python; one that menus do not show names nothing.
      {"a PortAudio program in Python",
       python.c_str(),
       "/usr/bin/" + python + "\nNoDisplay=true",
       true,
       {},
       {},
       python},
      {"a PortAudio program whose own entry confirms its ID",
       "org.example.PortAudio",
       script,
       true,
       {},
       {"PULSE_PROP=application.id=org.example.PortAudio"},
       "org.example.PortAudio"},
  };
  for (const Path& path : listPaths(GetParam().kind)) {
    if (path.isNative) continue;
    SCOPED_TRACE(path.name);
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    for (const auto& row : kRows) {
      SCOPED_TRACE(row.name);
      if (*row.entry != '\0') {
        ASSERT_TRUE(testing::installEntry(data, row.entry, {"Exec=" + row.exec}));
      }
      const std::string name =
          row.isPortAudio ? readName(monitor, server.startPortAudioRecorder(row.environment))
                          : readNameOf(monitor, server.startClient(row.command, row.environment));
      EXPECT_EQ(name, row.expected);
    }
    MonitorSession::expectEndsAtOnce(monitor);
    std::filesystem::remove_all(data + "/applications");
  }
  if (GetParam().kind == ServerKind::pipeWire) {
    SCOPED_TRACE("pw-record");
    ChildProcess monitor = session.startMonitor({.extraEnvironment = {kSearchPath}});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    EXPECT_EQ(
        readNameOf(monitor, server.startClient({"pw-record", "--target", "mic", "/dev/null"})),
        "pw-cat");
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// Every key a client may declare an ID with, claiming an application installed for another
// program: on every path, the recorder is named by its own executable.
TEST_P(NamingTest, NeverNamesARecorderAfterAnotherApplicationItClaimsToBe) {
  ASSERT_TRUE(
      testing::installEntry(readDataFolder(), "org.example.Victim", {"Exec=/usr/bin/sleep 1000"}));
  for (const Path& path : listPaths(GetParam().kind)) {
    SCOPED_TRACE(path.name);
    const std::string own = readBaseName(testing::readRecorderPath(path.isNative));
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    const struct {
      const char* name;
      std::vector<Property> clientProperties;
      std::vector<Property> streamProperties;
    } kRows[] = {
        {"application.id", {{"application.id", "org.example.Victim"}}, {}},
        {"application.id on the stream", {}, {{"application.id", "org.example.Victim"}}},
        {"pipewire.access.portal.app_id",
         {{"pipewire.access.portal.app_id", "org.example.Victim"}},
         {}},
        // With the grants of a recording snap (its audio-playback and audio-record plugs
        // connected): WirePlumber 0.5 keeps a client that claims a snap ID off each device its
        // grants do not cover (a virtual source counts as playback), and it would record nothing.
        {"pipewire.snap.id",
         {{"pipewire.snap.id", "org.example.Victim"},
          {"pipewire.snap.audio.playback", "true"},
          {"pipewire.snap.audio.record", "true"}},
         {}},
    };
    for (const auto& row : kRows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(readName(monitor, startRecorder(path, {.clientProperties = row.clientProperties,
                                                       .streamProperties = row.streamProperties})),
                own);
    }
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// Writes a file whose text is given, with the mode given.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Replaces a program's file as a package upgrade does, while it runs: a new copy renamed over it.
void upgradeInPlace(const std::string& program) {
  std::filesystem::copy_file(program, program + ".new",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(program + ".new", program);
}

// The cheap ways for a program of the user's to pass for another installed application, without
// touching any unit or sandbox, each with the name it gets; beside them, programs that keep their
// application's name: the entry's own program, and the system's program whose entry runs a
// wrapper script (Debian's Chromium), started from a terminal.
TEST_P(NamingTest, LetsNoProgramPassForAnotherApplication) {
  if (geteuid() != 0) GTEST_SKIP() << "programs only root may change are made as root";
  const std::string data = readDataFolder();
  const std::string home = server.runtimeDirectory();
  const std::string userData = home + "/.local/share";
  ASSERT_TRUE(testing::installEntry(data, "org.example.Victim", {"Exec=/usr/bin/sleep 1000"}));
  ASSERT_TRUE(testing::installEntry(data, "firefox-esr", {"Exec=/usr/bin/sleep 1000"}));
  ASSERT_TRUE(testing::installEntry(data, "org.example.Hidden", {"Exec=/usr/bin/sleep 1000"}));
  ASSERT_TRUE(testing::installEntry(userData, "org.example.Hidden", {"Hidden=true"}));
  writeFile(userData + "/applications/org.example.Linked.desktop",
            "[Desktop Entry]\nType=Link\nName=Linked\nURL=https://example.org/\n");
  // A program only root may change, named as its entry, which runs a wrapper script.
  const std::string systemFolder = "/run/aim-naming-" + std::to_string(getpid());
  const std::string wrapped = systemFolder + "/lib/org.example.Wrapped";
  const struct RemovedFolder {
    std::string path;
    ~RemovedFolder() { std::filesystem::remove_all(path); }
  } removeSystemFolder{systemFolder};
  for (const Path& path : listPaths(GetParam().kind)) {
    SCOPED_TRACE(path.name);
    const std::string recorder = testing::readRecorderPath(path.isNative);
    const std::string own = readBaseName(recorder);
    const std::string prefix = path.isNative ? "native-" : "pulse-";
    const std::string copyAsVictim = home + "/.local/bin/" + prefix + "/org.example.Victim";
    const std::string copyAsBrowser = home + "/.local/bin/" + prefix + "/firefox-esr";
    const std::string ownProgram = home + "/.local/bin/" + prefix + "/org.example.Own";
    for (const std::string& copy : {copyAsVictim, copyAsBrowser, ownProgram}) {
      std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
      std::filesystem::copy_file(recorder, copy, std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(testing::installEntry(data, "org.example.Own", {"Exec=" + ownProgram}));
    std::filesystem::create_directories(systemFolder + "/lib");
    chmod(systemFolder.c_str(), 0755);
    std::filesystem::copy_file(recorder, wrapped,
                               std::filesystem::copy_options::overwrite_existing);
    writeFile(systemFolder + "/bin/org.example.Wrapped", "#!/bin/sh\nexec " + wrapped + " \"$@\"\n",
              0755);
    ASSERT_TRUE(testing::installEntry(data, "org.example.Wrapped",
                                      {"Exec=" + systemFolder + "/bin/org.example.Wrapped"}));
    // The program an application launches, which a recorder of its own user and mount namespaces
    // mounts itself over and runs by that path: its link then names that program.
    const std::string borrowed = home + "/bin/borrowed-program";
    writeFile(borrowed, "", 0755);
    ASSERT_TRUE(testing::installEntry(data, "org.example.Borrowed", {"Exec=" + borrowed}));
    const std::vector<std::string> borrowing = {
        "unshare",
        "--user",
        "--map-root-user",
        "--mount",
        "--",
        "sh",
        "-c",
        "mount --bind \"$0\" " + borrowed + " && exec " + borrowed + " \"$@\""};
    const struct {
      const char* name;
      RecorderSetup setup;
      bool isPulseOnly;
      std::string expected;
    } kRows[] = {
        {"a copy saved under a reverse-DNS ID", {.program = copyAsVictim}, false, copyAsVictim},
        {"a copy saved under a browser's ID", {.program = copyAsBrowser}, false, copyAsBrowser},
        {"its link borrowed in namespaces of its own",
         {.wrapper = borrowing},
         false,
         "borrowed-program"},
        {"the ID of an entry the user's folder hides, declared",
         {.clientProperties = {{"application.id", "org.example.Hidden"}}},
         false,
         own},
        {"the ID of an entry of another type, declared",
         {.clientProperties = {{"application.id", "org.example.Linked"}}},
         false,
         own},
        {"a pid that does not check out, under a browser's name",
         {.clientProperties = {{"application.process.id", "1"},
                               {"application.process.binary", "firefox-esr"}}},
         true,
         "unconfirmed/firefox-esr"},
        {"the entry's own program, in the user's home",
         {.program = ownProgram},
         false,
         "org.example.Own"},
        {"the system's program, whose entry runs a wrapper script",
         {.program = wrapped},
         false,
         "org.example.Wrapped"},
    };
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    for (const auto& row : kRows) {
      if (row.isPulseOnly && path.isNative) continue;
      SCOPED_TRACE(row.name);
      RecorderSetup setup = row.setup;
      // The borrowing wrapper runs the recorder by another path.
      if (!setup.wrapper.empty()) setup.program = recorder;
      EXPECT_EQ(readName(monitor, startRecorder(path, setup)), row.expected);
    }
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// A program replaced by an upgrade while it runs, before it connects (libpulse declares the
// link's text then, " (deleted)" included): it keeps the name of the entry that launches it.
TEST_P(NamingTest, NamesAProgramUpgradedWhileItRunsAsBefore) {
  for (const Path& path : listPaths(GetParam().kind)) {
    SCOPED_TRACE(path.name);
    const std::string id = std::string(path.isNative ? "native" : "pulse") + ".example.Upgraded";
    const std::string program =
        copyProgram(testing::readRecorderPath(path.isNative), "aim-upgraded-" + id);
    ASSERT_TRUE(testing::installEntry(readDataFolder(), id, {"Exec=" + program}));
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    if (path.isNative) {
      // Its process is read, not what it declares: replaced before it records.
      Recorder recorder = server.startNativeRecorder({.isPaused = true, .program = program});
      ASSERT_GE(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
      upgradeInPlace(program);
      ASSERT_TRUE(recorder.setPaused(false, kReadyTimeout)) << recorder.readLastLine();
      EXPECT_EQ(readNameOf(monitor, std::move(recorder.process())), id);
    } else {
      Recorder recorder = server.startRecorder({.isConnectingOnCommand = true, .program = program});
      ASSERT_TRUE(recorder.waitUntilWaiting(kReadyTimeout)) << recorder.readLastLine();
      upgradeInPlace(program);
      ASSERT_TRUE(recorder.connect());
      EXPECT_EQ(readName(monitor, std::move(recorder)), id);
    }
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// A FUSE mount whose server stops answering on request; unmounted, its server ended, when dropped.
// Threading: one thread.
class StuckMount {
 public:
  StuckMount(const testing::SoundServer& server, std::string mountPoint, const std::string& target)
      : mountPoint(std::move(mountPoint)), mark(this->mountPoint + ".stopped") {
    std::filesystem::create_directories(this->mountPoint);
    fuse = server.startClient({testing::readStuckFusePath(), this->mountPoint, target, mark});
    for (int wait = 0; wait < 500 && !isMounted(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StuckMount() {
    fuse.kill();
    umount2(mountPoint.c_str(), MNT_DETACH);
  }
  StuckMount(const StuckMount&) = delete;
  StuckMount& operator=(const StuckMount&) = delete;

  bool isMounted() const {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" " + mountPoint + " ") != std::string::npos) return true;
    }
    return false;
  }
  pid_t readServerPid() const { return fuse.pid(); }
  const std::string& readStoppedMark() const { return mark; }

 private:
  std::string mountPoint;
  std::string mark;
  ChildProcess fuse;
};

// A Python recorder whose working folder and script lie on a FUSE file system whose server then
// stops answering (as sshfs over a lost network), beside a plain recorder: the monitor looks
// nothing up there, names the stuck one as if its script were unknown, and the plain one's line
// comes at once.
TEST_P(NamingTest, WaitsOnNoFileSystemARecorderPointsAt) {
  if (geteuid() != 0) GTEST_SKIP() << "the FUSE file system is mounted as root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount FUSE with";
  const std::string home = server.runtimeDirectory();
  const std::string python = std::filesystem::canonical("/usr/bin/python3").filename().string();
  // The script, reached through a symlink on the FUSE mount: found there, it would be the one that
  // the entry runs. It stops the mount's server once its modules are loaded, then records.
  const std::string script = home + "/notes/main.py";
  writeFile(script,
            "import os, runpy, signal, sys, time, pyaudio\n"
            "os.kill(int(os.environ['AIM_STUCK_FUSE']), signal.SIGUSR1)\n"
            "while not os.path.exists(os.environ['AIM_STUCK_MARK']): time.sleep(0.01)\n"
            "runpy.run_path('" +
                std::string(testing::readPortAudioRecorderPath()) + "', run_name='__main__')\n");
  ASSERT_TRUE(testing::installEntry(readDataFolder(), "org.example.Notes",
                                    {"Exec=/usr/bin/python3 " + script}));
  for (const Path& path : listPaths(GetParam().kind)) {
    if (path.isNative) continue;
    SCOPED_TRACE(path.name);
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    // Made after the monitor, so that it goes first: a process held in a FUSE request that never
    // ends cannot end before its server does.
    const StuckMount mount(server, home + "/remote", script);
    ASSERT_TRUE(mount.isMounted()) << "the FUSE file system was not mounted";
    Recorder stuck = server.startPortAudioRecorder(
        {"AIM_STUCK_FUSE=" + std::to_string(mount.readServerPid()),
         "AIM_STUCK_MARK=" + mount.readStoppedMark()},
        {"sh", "-c", "cd \"$0\" && exec \"$@\"", home + "/remote"}, {"script.py"});
    ASSERT_GE(stuck.waitUntilReady(kReadyTimeout), 0) << stuck.readLastLine();
    MonitorSession::expectNextLine(monitor, testing::makeReportLine({python}));
    Recorder plain = server.startRecorder(testing::recorderWithId("org.example.Plain"));
    const testing::CpuWaitMeter cpuWait(session.readWatchedProcessIds(monitor));
    ASSERT_GE(plain.waitUntilReady(kReadyTimeout), 0) << plain.readLastLine();
    const auto ready = std::chrono::steady_clock::now();
    MonitorSession::expectNextLine(monitor, testing::makeReportLine({"org.example.Plain", python}));
    testing::expectWithinBound(std::chrono::steady_clock::now() - ready, testing::kFirstLookBound,
                               cpuWait, "the plain recorder's line");
    plain.process().stop();
    stuck.process().kill();
    MonitorSession::expectNextLine(monitor, testing::makeReportLine({python}));
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// Placing a process under a chosen pid races with every other process the machine starts: so many
// attempts, and a machine that starts processes faster than that cannot run the test.
constexpr int kPlacements = 20;
constexpr char kNotPlaced[] =
    "other processes took each chosen pid first in 20 attempts: too busy a machine to place one";

// A program started under a chosen pid; ended (SIGKILL) and reaped when dropped.
// Threading: one thread.
class PlacedProcess {
 public:
  // Starts the command so that it gets this pid, when no other process takes it first: the kernel
  // hands out the pid after the last one written to ns_last_pid, and the write and the fork
  // follow each other at once.
  PlacedProcess(pid_t wanted, std::vector<std::string> command,
                std::vector<std::string> environment) {
    std::vector<char*> arguments, variables;
    for (std::string& word : command) arguments.push_back(word.data());
    for (std::string& variable : environment) variables.push_back(variable.data());
    arguments.push_back(nullptr);
    variables.push_back(nullptr);
    const std::string last = std::to_string(wanted - 1);
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool isWritten = write(fd, last.data(), last.size()) == ssize_t(last.size());
    pid = isWritten ? fork() : -1;
    if (pid == 0) {
      execvpe(arguments[0], arguments.data(), variables.data());
      _exit(127);
    }
    close(fd);
  }
  ~PlacedProcess() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  PlacedProcess(const PlacedProcess&) = delete;
  PlacedProcess& operator=(const PlacedProcess&) = delete;

  bool hasPid(pid_t wanted) const { return pid == wanted; }

 private:
  pid_t pid = -1;
};

// Returns a pid that no process has now, well above the last one handed out.
pid_t findFreePid() {
  pid_t last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  for (pid_t pid = last + 500;; ++pid) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return pid;
  }
}

// On the pulse paths the only pid is the one a client declares: it names the recorder only when
// that process runs as the monitor's user, runs the program the client declares, and was there
// before the client. A client may still name itself after another running program by declaring
// that program's pid and name (the last row): the limit the README states.
TEST_P(NamingTest, TakesADeclaredPidOnlyWhereItsProcessChecksOut) {
  if (cgroupRoot.empty()) GTEST_SKIP() << whyNoUnits;
  if (geteuid() != 0) GTEST_SKIP() << "another user's process and chosen pids need root";
  ASSERT_TRUE(
      testing::installEntry(readDataFolder(), "org.example.Victim", {"Exec=/usr/bin/sleep 1000"}));
  constexpr uid_t kNobody = 65534;
  for (const Path& path : listPaths(GetParam().kind)) {
    if (path.isNative) continue;
    SCOPED_TRACE(path.name);
    const std::string own = readBaseName(testing::readRecorderPath(false));
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    // The application that a client claims to be: sleep, started in its launcher's unit.
    UserUnit victimUnit(cgroupRoot,
                        "app-gnome-org.example.Victim-" + testing::makeUnitInstance(1) + ".scope");
    UserUnit otherUnit(cgroupRoot,
                       "app-gnome-org.example.Victim-" + testing::makeUnitInstance(2) + ".scope",
                       kNobody);
    ASSERT_TRUE(victimUnit.isMade() && otherUnit.isMade());
    ChildProcess victim = server.startClient(victimUnit.wrap({"sleep", "1000"}));
    ChildProcess other = server.startClient(otherUnit.wrap(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "1000"}));
    const std::string victimPid = std::to_string(victim.pid());
    const std::string otherPid = std::to_string(other.pid());
    const struct {
      const char* name;
      std::vector<Property> clientProperties;
      std::string expected;
    } kRows[] = {
        {"another process's pid, the client's own program",
         {{"application.process.id", victimPid}},
         own},
        {"another user's process's pid and program",
         {{"application.process.id", otherPid}, {"application.process.binary", "sleep"}},
         "sleep"},
        {"pid 1, the client's own program", {{"application.process.id", "1"}}, own},
        {"another process's pid and program",
         {{"application.process.id", victimPid}, {"application.process.binary", "sleep"}},
         "org.example.Victim"},
    };
    // Both are in their units by the time a recorder's name is looked up: the shells moved them
    // in before they became sleep.
    for (const auto& row : kRows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(readName(monitor, startRecorder(path, {.clientProperties = row.clientProperties})),
                row.expected);
    }

    // A process that comes after the client, under the pid it declared (the client cannot have
    // been it): the recorder starts paused, the process is placed, then the recorder records.
    SCOPED_TRACE("a later process's pid and program");
    bool isPlaced = false;
    for (int attempt = 0; attempt < kPlacements && !isPlaced; ++attempt) {
      const pid_t later = findFreePid();
      testing::RecorderOptions options{
          .clientProperties = {{"application.process.id", std::to_string(later)},
                               {"application.process.binary", "sleep"}},
          .isCorked = true};
      Recorder recorder = server.startRecorder(options);
      ASSERT_GE(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
      // The monitor has seen the client come before the process does: it has seen a later
      // client record (the server tells in order).
      EXPECT_EQ(
          readName(monitor, server.startRecorder(testing::recorderWithId("org.example.Later"))),
          "org.example.Later");
      UserUnit laterUnit(cgroupRoot,
                         "app-gnome-org.example.Victim-" + testing::makeUnitInstance(3) + ".scope");
      const PlacedProcess process(later, laterUnit.wrap({"sleep", "1000"}),
                                  server.makeClientEnvironment());
      if (!process.hasPid(later)) continue;  // another process took that pid first
      isPlaced = true;
      ASSERT_TRUE(recorder.setCorked(false, kReadyTimeout)) << recorder.readLastLine();
      EXPECT_EQ(readNameOf(monitor, std::move(recorder.process())), "sleep");
    }
    MonitorSession::expectEndsAtOnce(monitor);
    if (!isPlaced) GTEST_SKIP() << kNotPlaced;
  }
}

// A Flatpak application, in a sandbox of its own (its own root with a /.flatpak-info, its own pid
// namespace, whose pid it declares) and in its Flatpak unit, claiming another application's ID:
// its sandbox names it, natively by the pid the server took and on the pulse paths by the
// instance that holds the pid it declares.
TEST_P(NamingTest, NamesAFlatpakApplicationByItsSandbox) {
  if (cgroupRoot.empty()) GTEST_SKIP() << whyNoUnits;
  if (geteuid() != 0) GTEST_SKIP() << "the sandbox is made with namespaces that need root here";
  ASSERT_TRUE(
      testing::installEntry(readDataFolder(), "org.example.Victim", {"Exec=/usr/bin/sleep 1000"}));
  int instance = 0;
  for (const Path& path : listPaths(GetParam().kind)) {
    SCOPED_TRACE(path.name);
    ChildProcess monitor = session.startMonitor({.extraEnvironment = path.monitorEnvironment});
    MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
    const std::string sandboxRoot = server.runtimeDirectory() + "/sandbox";
    std::filesystem::create_directories(sandboxRoot);
    UserUnit unit(cgroupRoot, "app-flatpak-org.example.Flat-" +
                                  testing::makeUnitInstance(++instance) + ".scope");
    ASSERT_TRUE(unit.isMade());
    const std::vector<std::string> wrapper =
        unit.wrap({AIM_FLATPAK_SANDBOX, sandboxRoot, "org.example.Flat"});
    // A program of its own: a recorder of another test declaring pid 1 and its own program would
    // otherwise be this one, as the same program in a sandbox where it is pid 1.
    const std::string program =
        copyProgram(testing::readRecorderPath(path.isNative), "aim_test_flat_recorder");
    const std::vector<Property> claims = {{"application.id", "org.example.Victim"}};
    Recorder recorder =
        path.isNative ? server.startNativeRecorder(
                            {.clientProperties = claims, .wrapper = wrapper, .program = program})
                      : server.startRecorder(
                            {.clientProperties = claims, .wrapper = wrapper, .program = program});
    EXPECT_EQ(readName(monitor, std::move(recorder)), "org.example.Flat");
    MonitorSession::expectEndsAtOnce(monitor);
  }
}

// A native client whose connection outlives the process that made it (that process forked, left
// the connection to its child and ended), its pid then taken by another program in another
// application's unit: the pid the server took no longer names the process that connected.
TEST_P(NamingTest, TakesNoPidThatTheProcessWhichConnectedLeft) {
  if (GetParam().kind != ServerKind::pipeWire) GTEST_SKIP() << "only PipeWire takes a pid";
  if (std::string_view(testing::readVersion(GetParam().library)).starts_with("0.")) {
    GTEST_SKIP() << "libpipewire 0.3 leaves the stream of a child whose parent made it without "
                    "the thread that processes it: the child records nothing for certain";
  }
  if (cgroupRoot.empty()) GTEST_SKIP() << whyNoUnits;
  if (geteuid() != 0) GTEST_SKIP() << "a chosen pid needs root";
  ASSERT_TRUE(
      testing::installEntry(readDataFolder(), "org.example.Victim", {"Exec=/usr/bin/sleep 1000"}));
  ChildProcess monitor = session.startMonitor({.extraEnvironment = {kSearchPath}});
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  UserUnit victimUnit(cgroupRoot,
                      "app-gnome-org.example.Victim-" + testing::makeUnitInstance(7) + ".scope");
  ASSERT_TRUE(victimUnit.isMade());
  bool isPlaced = false;
  for (int attempt = 0; attempt < kPlacements && !isPlaced; ++attempt) {
    // It records only once the pid is taken: the monitor names it then.
    Recorder recorder = server.startNativeRecorder({.isPaused = true});
    ASSERT_GE(recorder.waitUntilReady(kReadyTimeout), 0) << recorder.readLastLine();
    // The monitor has seen the client come before the process that connected leaves: it has seen
    // a later client record (the server tells in order).
    EXPECT_EQ(
        readName(monitor, server.startNativeRecorder(
                              {.clientProperties = {{"application.id", "org.example.Later"}}})),
        "org.example.Later");
    const pid_t connector = recorder.process().pid();
    std::string handed;
    ASSERT_TRUE(recorder.process().writeLine("hand over") &&
                recorder.process().readLine(handed, kReadyTimeout) && handed.starts_with("handed "))
        << handed;
    const pid_t child = std::stoi(handed.substr(7));
    ASSERT_TRUE(recorder.process().reapKeepingPipes(testing::kExitTimeout));
    const PlacedProcess victim(connector, victimUnit.wrap({"sleep", "1000"}),
                               server.makeClientEnvironment());
    if (victim.hasPid(connector)) {
      isPlaced = true;
      // libpipewire 0.3's stream does not tell its own state in a child of the process that made
      // it (its data thread is not there): the monitor's line tells that it records.
      ASSERT_TRUE(recorder.process().writeLine("resume"));
      MonitorSession::expectNextLine(monitor, testing::makeReportLine({"aim_test_pw_recorder"}));
    }
    kill(child, SIGTERM);
    if (isPlaced) MonitorSession::expectNextLine(monitor, kEmptyReport);
  }
  MonitorSession::expectEndsAtOnce(monitor);
  if (!isPlaced) GTEST_SKIP() << kNotPlaced;
}

INSTANTIATE_TEST_SUITE_P(Servers, NamingTest,
                         ::testing::ValuesIn(testing::listSetups({ServerKind::pulseAudio,
                                                                  ServerKind::pipeWire})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
