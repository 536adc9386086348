// The readers of process facts and the system namer, on a /proc and a cgroup hierarchy of the
// test's own making: processes that vanish, hide, run deleted or sandboxed programs, and pids
// that do not name the process a client connected from.
#include "audio/naming/process_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/naming/namer.h"

namespace aim::naming {
namespace {

namespace fs = std::filesystem;

// One tick is 10 ms. A start time must be a whole number of ticks, because the fake stat file
// holds ticks: 100 * kTick is written as 100 and is expected back as the same count of
// nanoseconds.
constexpr Nanoseconds kTick = 10'000'000;  // USER_HZ 100, as Linux reports start times
constexpr uid_t kUser = 1000;
// The leading slash suits the cgroup file, where the path follows "0::". The user number in it
// must stay that of kUser.
constexpr char kUnitPath[] = "/user.slice/user-1000.slice/user@1000.service/app.slice/";

// A process as the fake /proc shows it.
struct FakeProcess {
  pid_t pid = 0;
  std::string executable = "/usr/bin/recorder";
  // By default a process starts at tick 100, before the client of the namer test, which appears at
  // tick 200.
  Nanoseconds startedAt = 100 * kTick;
  uid_t uid = kUser;
  // These follow the outer pid on the NSpid line: pid 40 with {2} gives "40 2", a process known as
  // 2 inside its own pid namespace.
  std::vector<pid_t> namespacePids;  // empty: the pid alone
  // The first word is the program's own name, which the tests expect to be missing from the
  // arguments read back.
  std::vector<std::string> commandLine = {"recorder"};
  std::string cgroup = "0::/\n";
  // Where its root leads: empty for the real one.
  std::string root;
  std::string maps;
  // Its namespaces' links; the monitor's own (FakeSystem::files) unless set.
  std::string userNamespace = "user:[4026531837]";
  // Empty, here or in the user namespace, means that no link is made at all, which stands for a
  // link that cannot be read.
  std::string mountNamespace = "mnt:[4026531832]";
};

// A /proc and a cgroup hierarchy in a temporary folder. Threading: one thread.
class FakeSystem {
 public:
  FakeSystem() {
    // The pid keeps test processes running side by side apart, and the counter keeps apart several
    // systems made within one process.
    folder = fs::temp_directory_path() /
             ("aim-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(folder / "proc");
    fs::create_directories(folder / "cgroup");
  }
  // remove_all deletes symbolic links without following them. This matters because the root links
  // of most fake processes lead to the real "/".
  ~FakeSystem() { fs::remove_all(folder); }

  // The paths lead into the temporary folder, so they are of use only while this object lives. The
  // two namespace texts equal the defaults of FakeProcess, which is why a process left at its
  // defaults counts as sharing the monitor's view.
  ProcessFiles files() const {
    return {.proc = (folder / "proc").string(),
            .cgroupRoot = (folder / "cgroup").string(),
            .userNamespace = "user:[4026531837]",
            .mountNamespace = "mnt:[4026531832]"};
  }
  // The argument must not start with a slash: joining an absolute path would drop the temporary
  // folder and name a real file.
  std::string path(const std::string& relative) const { return (folder / relative).string(); }

  // Call this once for a pid, since create_symlink throws where a link already exists. To spoil a
  // process afterwards, tests overwrite one of its regular files with write().
  void add(const FakeProcess& process) {
    const fs::path dir = folder / "proc" / std::to_string(process.pid);
    fs::create_directories(dir);
    // The name, in parentheses, may hold anything: a ") " too.
    std::ostringstream stat;
    // The last ")" ends the name. A reader that stopped at the first ") " would be one field off
    // and take the zero of field 21 for the start time.
    stat << process.pid << " (odd) name) S";
    // The start time is field 22 of the line. The pid, the name and the state are the first three,
    // so 18 zeros fill fields 4 to 21.
    for (int field = 4; field <= 21; ++field) stat << " 0";
    stat << ' ' << process.startedAt / kTick << " 0 0\n";
    write(dir / "stat", stat.str());
    std::ostringstream status;
    status << "Name:\todd\nUid:";
    // The kernel lists four user ids here: real, effective, saved and filesystem. The fake gives
    // them all the same value.
    for (int i = 0; i < 4; ++i) status << '\t' << process.uid;
    status << "\nNSpid:\t" << process.pid;
    for (const pid_t inner : process.namespacePids) status << '\t' << inner;
    status << '\n';
    write(dir / "status", status.str());
    std::string commandLine;
    // A NUL ends each word, the last one too, as in the kernel's file. Words may therefore hold
    // spaces without being split here.
    for (const std::string& word : process.commandLine) commandLine += word + '\0';
    write(dir / "cmdline", commandLine);
    write(dir / "cgroup", process.cgroup);
    write(dir / "maps", process.maps);
    // The link's target need not exist. That lets a test use any program path, even one with the "
    // (deleted)" ending that the kernel adds for a removed file.
    fs::create_symlink(process.executable, dir / "exe");
    fs::create_symlink(process.root.empty() ? "/" : process.root, dir / "root");
    // The working folder is the temporary folder itself, so a relative argument such as "main.py"
    // resolves to a file that the test writes there.
    fs::create_symlink(folder, dir / "cwd");
    // The same mounts as the monitor's: the files the fake processes point at are real.
    fs::create_symlink("/proc/self/mountinfo", dir / "mountinfo");
    fs::create_directories(dir / "ns");
    // A text such as "user:[4026531837]" is no path, so the link dangles. It can be read as a link
    // but not opened.
    if (!process.userNamespace.empty()) fs::create_symlink(process.userNamespace, dir / "ns/user");
    if (!process.mountNamespace.empty()) {
      fs::create_symlink(process.mountNamespace, dir / "ns/mnt");
    }
  }

  // Writes a sandbox root for a process, with this /.flatpak-info text.
  std::string makeSandbox(const std::string& name, const std::string& info) const {
    // The returned folder is meant for FakeProcess::root, which makes the file appear as
    // /.flatpak-info in that process's root.
    const fs::path root = folder / name;
    fs::create_directories(root);
    write(root / ".flatpak-info", info);
    return root.string();
  }

  // Makes a unit's cgroup folder listing these pids.
  void addUnit(const std::string& unit, const std::vector<pid_t>& pids) const {
    // The leading slash of kUnitPath is cut off, because joining an absolute path would replace
    // the temporary cgroup folder instead of extending it.
    const fs::path dir = folder / "cgroup" / (std::string(kUnitPath).substr(1) + unit);
    fs::create_directories(dir);
    std::string procs;
    // The order given is kept, so a test can list a younger process before an older one.
    // Membership comes from this list alone: add() does not touch it.
    for (const pid_t pid : pids) procs += std::to_string(pid) + "\n";
    write(dir / "cgroup.procs", procs);
  }

  // Replaces the whole file, and its folder must exist already. The string's length decides how
  // much is written, so the NULs of a command line are kept.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  static inline int counter = 0;
  fs::path folder;
};

// Builds the single line of the unified hierarchy, "0::" and the path, for a process in an app
// unit of kUser.
std::string inUnit(const std::string& unit) { return "0::" + std::string(kUnitPath) + unit + "\n"; }

TEST(ProcessReader, ReadsAProcessStatusOrNothing) {
  FakeSystem system;
  system.add({.pid = 40, .executable = "/usr/bin/firefox-esr (deleted)", .namespacePids = {2}});
  system.add({.pid = 41});
  // The text ends inside the name, with no closing parenthesis, so there is no start time to read.
  FakeSystem::write(system.path("proc/41/stat"), "41 (cut");
  system.add({.pid = 42});
  // This status has a name but no Uid line. The stat file of the process stays good, so the
  // missing user alone must lead to nothing.
  FakeSystem::write(system.path("proc/42/status"), "Name:\tx\n");

  const auto upgraded = readProcessStatus(system.files(), 40);
  ASSERT_TRUE(upgraded.has_value());
  EXPECT_EQ(upgraded->executable, "/usr/bin/firefox-esr") << "a package upgrade keeps its name";
  EXPECT_EQ(upgraded->uid, kUser);
  EXPECT_EQ(upgraded->startedAt, 100 * kTick);
  // The outer pid comes first and the one inside the sandbox last, in the order of the NSpid line.
  EXPECT_EQ(upgraded->namespacePids, (std::vector<pid_t>{40, 2}));
  EXPECT_TRUE(upgraded->isSharingUserNamespace);
  EXPECT_TRUE(upgraded->isSharingFileView);
  EXPECT_FALSE(readProcessStatus(system.files(), 41).has_value()) << "a stat cut short";
  EXPECT_FALSE(readProcessStatus(system.files(), 42).has_value()) << "no user";
  EXPECT_FALSE(readProcessStatus(system.files(), 44).has_value()) << "gone, or hidden (hidepid)";
}

// What a process shares of the monitor's view: its links tell, and one that cannot be read
// shares nothing.
TEST(ProcessReader, TellsWhetherAProcessSharesTheMonitorsView) {
  FakeSystem system;
  // The folder must exist for the root link of the second row to lead to a real directory other
  // than "/".
  fs::create_directories(system.path("elsewhere"));
  // A root or a mount namespace of its own costs a process the shared file view but not the shared
  // user namespace. In the last row the root link is still "/", so the missing namespace links
  // alone make both answers false.
  const struct {
    const char* name;
    FakeProcess process;
    bool isSharingUserNamespace;
    bool isSharingFileView;
  } kCases[] = {
      {"the monitor's", {}, true, true},
      {"a root of its own", {.root = system.path("elsewhere")}, true, false},
      {"a mount namespace of its own", {.mountNamespace = "mnt:[4026532001]"}, true, false},
      {"a user namespace of its own",
       {.userNamespace = "user:[4026532002]", .mountNamespace = "mnt:[4026532003]"},
       false,
       false},
      {"links that cannot be read", {.userNamespace = "", .mountNamespace = ""}, false, false},
  };
  pid_t pid = 140;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeProcess process = c.process;
    // Rows need pids of their own, as add() can run once for a pid. Counting up first gives them
    // 141 to 145.
    process.pid = ++pid;
    system.add(process);
    const auto status = readProcessStatus(system.files(), pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->isSharingUserNamespace, c.isSharingUserNamespace);
    EXPECT_EQ(status->isSharingFileView, c.isSharingFileView);
  }
}

// A process that sees the files through a view of its own may name any program in its link and
// any script in its command line: the monitor takes neither, and only a snap's program as the
// snap's own view shows it, where the user namespace is the monitor's.
TEST(ProcessReader, TakesAnExecutableOnlyFromTheMonitorsOwnView) {
  FakeSystem system;
  // All three processes carry the same command line, so a difference in their arguments comes from
  // the view they have and not from the words.
  const std::vector<std::string> commandLine = {"python3", "/opt/app/main.py"};
  system.add({.pid = 150, .executable = "/usr/bin/python3.11", .commandLine = commandLine});
  // Its user namespace is the monitor's and only the mount namespace differs. The path is
  // therefore reported as the sandbox's program, while the plain executable and the arguments stay
  // empty.
  system.add({.pid = 151,
              .executable = "/snap/zoom/225/zoom",
              .commandLine = commandLine,
              .mountNamespace = "mnt:[4026532001]"});
  // Here the user namespace differs too. The path looks like that of an installed browser, yet it
  // must appear in neither executable field.
  system.add({.pid = 152,
              .executable = "/usr/lib/firefox-esr/firefox-esr",
              .commandLine = commandLine,
              .userNamespace = "user:[4026532002]",
              .mountNamespace = "mnt:[4026532003]"});
  // The status is dereferenced without a check, so the pid must be one that was added above.
  const auto readFacts = [&](pid_t pid) {
    return readProcessFacts(system.files(), *readProcessStatus(system.files(), pid));
  };
  const ProcessFacts shared = readFacts(150);
  EXPECT_EQ(shared.executable, "/usr/bin/python3.11");
  EXPECT_EQ(shared.arguments, (std::vector<std::string>{"/opt/app/main.py"}));
  const ProcessFacts snap = readFacts(151);
  EXPECT_EQ(snap.executable, "");
  EXPECT_EQ(snap.sandboxExecutable, "/snap/zoom/225/zoom");
  EXPECT_TRUE(snap.arguments.empty());
  const ProcessFacts own = readFacts(152);
  EXPECT_EQ(own.executable, "");
  EXPECT_EQ(own.sandboxExecutable, "");
  EXPECT_TRUE(own.arguments.empty());
  EXPECT_FALSE(own.isSystemExecutable);
}

// Each file over its bound gives what its reading chose: the command line is cut (its first
// words are what counts), the status and the cgroup file are refused (cut short, they could name
// another pid or unit).
TEST(ProcessReader, CutsALongCommandLineAndRefusesOtherFilesOverTheirBound) {
  FakeSystem system;
  const std::string unit = "app-gnome-org.example.App-70.scope";
  // The unit's line comes first and is complete, and the long line follows it. A reader that kept
  // the start of the file would still find the unit, so the empty result shows that the whole file
  // was refused.
  system.add({.pid = 70,
              .commandLine = {"recorder", "--first", std::string(5000, 'x')},
              .cgroup = inUnit(unit) + "1:cpu:/" + std::string(5000, 'c') + "\n"});
  const ProcessFacts facts =
      readProcessFacts(system.files(), *readProcessStatus(system.files(), 70));
  ASSERT_EQ(facts.arguments.size(), 2u);
  EXPECT_EQ(facts.arguments[0], "--first");
  // The bound is 4096 bytes. sizeof counts the ending NUL, so the first two words take 9 + 8 = 17
  // bytes and 4079 of the 5000 letters remain. The cut word has no NUL of its own and still counts
  // as an argument.
  EXPECT_EQ(facts.arguments[1], std::string(4096 - sizeof "recorder" - sizeof "--first", 'x'));
  EXPECT_EQ(facts.unit, "") << "a cgroup file over its bound";

  // The same unit without the long line is read, so it was the size that emptied the unit above.
  system.add({.pid = 71, .cgroup = inUnit(unit)});
  EXPECT_EQ(readProcessFacts(system.files(), *readProcessStatus(system.files(), 71)).unit, unit);
  std::ifstream stream(system.path("proc/71/status"));
  const std::string status((std::istreambuf_iterator<char>(stream)), {});
  // The Uid and NSpid lines stay intact ahead of 16384 further digits, so nothing but the length
  // can make the reader refuse.
  FakeSystem::write(system.path("proc/71/status"),
                    status + "Groups:\t" + std::string(16 * 1024, '1') + "\n");
  EXPECT_FALSE(readProcessStatus(system.files(), 71).has_value()) << "a status over its bound";
}

TEST(ProcessReader, ReadsWhatNamesAProcess) {
  FakeSystem system;
  // Written where the cwd link of the process leads, so that the relative "main.py" names an
  // existing file.
  FakeSystem::write(system.path("main.py"), "");
  system.add({.pid = 50,
              .executable = "/usr/bin/python3.11",
              .startedAt = 90 * kTick,
              .commandLine = {"python3", "-u", "main.py", "--flag", "/nowhere/x.py"},
              .cgroup = inUnit("app-gnome-org.example.App-50.scope")});
  // An older process of the unit: what its launcher started.
  system.add({.pid = 49, .executable = "/usr/bin/launched", .startedAt = 80 * kTick});
  // The younger process is listed first, so taking the first pid of the list would give python3.11
  // as the origin.
  system.addUnit("app-gnome-org.example.App-50.scope", {50, 49});
  const ProcessFacts facts =
      readProcessFacts(system.files(), *readProcessStatus(system.files(), 50));
  EXPECT_EQ(facts.executable, "/usr/bin/python3.11");
  EXPECT_EQ(facts.arguments,
            (std::vector<std::string>{"-u", "main.py", "--flag", "/nowhere/x.py"}));
  // The expected path is canonical because the file is reached through the cwd link, and the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(facts.argumentPaths, (std::vector<std::string>{fs::canonical(system.path("main.py"))}))
      << "relative from its working folder; options and missing files left out";
  EXPECT_EQ(facts.unit, "app-gnome-org.example.App-50.scope");
  EXPECT_EQ(facts.unitOriginExecutable, "/usr/bin/launched");
  EXPECT_EQ(facts.flatpakId, "");
}

TEST(ProcessReader, SplitsACommandLineRewrittenIntoOneString) {
  FakeSystem system;
  // A single NUL-terminated word holds the whole line, as left by a program that rewrites its own
  // title. The reader has to split it at the spaces and then drop the program.
  system.add({.pid = 60,
              .executable = "/usr/lib/chromium/chromium",
              .commandLine = {"/usr/lib/chromium/chromium --type=utility --lang=en-US"}});
  EXPECT_EQ(readProcessFacts(system.files(), *readProcessStatus(system.files(), 60)).arguments,
            (std::vector<std::string>{"--type=utility", "--lang=en-US"}));
}

TEST(ProcessReader, TakesTheUnitFromASystemWithOnlyTheSystemdHierarchy) {
  FakeSystem system;
  // There is no "0::" line here. The memory line comes first and must be passed over for the one
  // named systemd.
  system.add(
      {.pid = 61,
       .cgroup = "4:memory:/x\n1:name=systemd:" + std::string(kUnitPath) + "app-y-1.scope\n"});
  // A service under system.slice does have a unit name, but it lies outside the user's app.slice,
  // so the expected unit is empty.
  system.add({.pid = 62, .cgroup = "0::/system.slice/pipewire.service\n"});
  // addUnit() is not called for this unit, so there is no cgroup.procs to read.
  system.add({.pid = 63, .cgroup = inUnit("app-gnome-org.example.App-63.scope")});
  EXPECT_EQ(readProcessFacts(system.files(), *readProcessStatus(system.files(), 61)).unit,
            "app-y-1.scope");
  EXPECT_EQ(readProcessFacts(system.files(), *readProcessStatus(system.files(), 62)).unit, "");
  // Its unit's processes cannot be listed: no origin.
  EXPECT_EQ(
      readProcessFacts(system.files(), *readProcessStatus(system.files(), 63)).unitOriginExecutable,
      "");
}

TEST(ProcessReader, ReadsAFlatpakSandboxOnlyFromARegularFileOfItsOwnRoot) {
  FakeSystem system;
  // The Instance group has a name too, and it comes first, so a reader must heed the groups. The
  // spaces around the second "=" must be dropped from the id.
  const std::string info = "[Instance]\nname=other\n[Application]\nname = org.example.Flat\n";
  const struct {
    const char* name;
    // A plain function pointer, so the rows' lambdas cannot capture and get the system and the
    // text as parameters.
    std::string (*make)(FakeSystem&, const std::string& info);
    const char* expected;
  } kCases[] = {
      {"a regular file",
       [](FakeSystem& s, const std::string& text) { return s.makeSandbox("regular", text); },
       "org.example.Flat"},
      {"no Application group",
       [](FakeSystem& s, const std::string&) {
         return s.makeSandbox("nogroup", "[Instance]\nname=x\n");
       },
       ""},
      {"a FIFO",
       [](FakeSystem& s, const std::string&) {
         const std::string root = s.path("fifo");
         fs::create_directories(root);
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here: a
         // reader that blocked would hang the test.
         mkfifo((root + "/.flatpak-info").c_str(), 0600);
         return root;
       },
       ""},
      {"a symlink to /dev/zero",
       [](FakeSystem& s, const std::string&) {
         const std::string root = s.path("zero");
         fs::create_directories(root);
         // Reading /dev/zero never reaches an end, so a reader that followed the link and read to
         // the end of the file would not return.
         fs::create_symlink("/dev/zero", root + "/.flatpak-info");
         return root;
       },
       ""},
      {"huge",
       [](FakeSystem& s, const std::string& text) {
         // The valid group stands at the very start, followed by 102400 characters. The empty id
         // expected shows that the file is refused rather than cut.
         return s.makeSandbox("huge", text + std::string(100 * 1024, '#'));
       },
       ""},
      {"none", [](FakeSystem& s, const std::string&) { return s.path("elsewhere-root"); }, ""},
  };
  pid_t pid = 70;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.make(system, info);
    // Needed for the last row, which returns a path without making the folder. For the others it
    // changes nothing.
    fs::create_directories(root);
    system.add({.pid = ++pid, .root = root});
    const ProcessFacts facts =
        readProcessFacts(system.files(), *readProcessStatus(system.files(), pid));
    EXPECT_EQ(facts.flatpakId, c.expected);
    EXPECT_EQ(facts.executable, "") << "the path names a file of another root";
  }
}

TEST(ProcessReader, FindsTheFlatpakInstanceThatHoldsAPidOfItsSandbox) {
  FakeSystem system;
  const std::string unit = inUnit("app-flatpak-org.example.Flat-3.scope");
  // The one process that fits in every respect: inner pid 2, a program whose last path part is
  // "rec", the user, and a Flatpak's unit.
  system.add({.pid = 80, .executable = "/app/bin/rec", .namespacePids = {2}, .cgroup = unit});
  // Wrong program, pid, user, or no Flatpak's unit.
  system.add({.pid = 81, .executable = "/app/bin/other", .namespacePids = {2}, .cgroup = unit});
  system.add({.pid = 82, .executable = "/app/bin/rec", .namespacePids = {3}, .cgroup = unit});
  system.add({.pid = 83,
              .executable = "/app/bin/rec",
              .uid = 7,
              .namespacePids = {2},
              .cgroup = "0::/user.slice/user-7.slice/user@7.service/app.slice/"
                        "app-flatpak-org.example.Flat-4.scope\n"});
  // Program, inner pid and user all fit, and the unit alone rules it out, because its name lacks
  // the "app-flatpak-" start.
  system.add({.pid = 84,
              .executable = "/app/bin/rec",
              .namespacePids = {2},
              .cgroup = inUnit("app-gnome-org.example.Flat-5.scope")});
  // The search goes from the pid inside the sandbox to the one outside: 2 leads to 80, and 3 leads
  // to 82.
  EXPECT_EQ(findFlatpakInstance(system.files(), 2, "rec", kUser), 80);
  EXPECT_EQ(findFlatpakInstance(system.files(), 3, "rec", kUser), 82);
  EXPECT_EQ(findFlatpakInstance(system.files(), 2, "else", kUser), std::nullopt);
  EXPECT_EQ(findFlatpakInstance(system.files(), 9, "rec", kUser), std::nullopt);
}

TEST(ProcessReader, KnowsPipeWiresPulseServerByItsProgramAndModule) {
  FakeSystem system;
  const std::string module =
      "7f00-7f10 r-xp 0 08:01 5 /usr/lib/x86_64-linux-gnu/pipewire-0.3/"
      "libpipewire-module-protocol-pulse.so\n";
  // The module's path comes after 70000 other bytes, so a search of just the first 64 KiB (65536
  // bytes) would miss it.
  system.add(
      {.pid = 90, .executable = "/usr/bin/pipewire", .maps = std::string(70000, 'x') + module});
  system.add({.pid = 91, .executable = "/usr/bin/pipewire", .maps = "nothing of the kind\n"});
  // It maps the same module but runs another program, so the module alone does not make a process
  // the server.
  system.add({.pid = 92, .executable = "/home/u/pulse-relay", .maps = module});
  // The element type of this list is deduced from the first entry, so that one must stay an
  // explicit std::pair.
  for (const auto& [pid, isServer] : {std::pair(90, true), {91, false}, {92, false}}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(isPipeWirePulseServer(system.files(), *readProcessStatus(system.files(), pid)),
              isServer);
  }
}

TEST(ProcessReader, ReadsOnlyPlainPositivePids) {
  EXPECT_EQ(readPid("1234"), 1234);
  // In turn: no digits, zero, a sign, a trailing letter, a leading space, and a number beyond the
  // 32 bits of a pid. None may be read in part: "12a" is not 12.
  for (const char* text : {"", "0", "-5", "12a", " 12", "99999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readPid(text), std::nullopt);
  }
}

// The system namer's choice of the process a client connected from, on a fake /proc: each row
// names the recorder by its process when one is found, else by what no process vouches for.
TEST(SystemNamer, FindsTheProcessAClientConnectedFrom) {
  FakeSystem system;
  const Nanoseconds appeared = 200 * kTick;
  system.add({.pid = 100, .executable = "/usr/bin/recorder"});
  // It starts at tick 201, one tick after the client appeared, so it cannot be the process that
  // connected, although its program matches.
  system.add({.pid = 101, .executable = "/usr/bin/recorder", .startedAt = appeared + kTick});
  system.add({.pid = 102, .executable = "/usr/bin/recorder", .uid = 7});
  system.add({.pid = 103,
              .executable = "/usr/bin/pipewire",
              .maps = "/usr/lib/pipewire-0.3/libpipewire-module-protocol-pulse.so\n"});
  // The client of this process knows itself as pid 2. To name it, the namer must get from 2 to 105
  // and then read the id in the sandbox's root.
  system.add({.pid = 105,
              .executable = "/app/bin/parecorder",
              .namespacePids = {2},
              .cgroup = inUnit("app-flatpak-org.example.Flat-1.scope"),
              .root = system.makeSandbox("sandbox", "[Application]\nname=org.example.Flat\n")});
  DesktopIndex installed;
  // The id differs from the binary names the clients declare, so an expected
  // "org.example.Recorder" shows that a process was found, and "recorder" that the namer fell back
  // on the declaration.
  installed.add({.id = "org.example.Recorder", .exec = "/usr/bin/recorder"});
  installed.seal();
  const auto makeNamer = [&](bool mayUsePids) {
    // The inner lambda states its return type because it would otherwise return a copy of the
    // index. The index is captured by reference and must outlive the namers made here.
    return SystemNamer(
        system.files(), [&]() -> const DesktopIndex& { return installed; }, kUser, mayUsePids);
  };
  // A native client is named by the pid it connected from, and its declared pid counts only when
  // that process is PipeWire's pulse server. For other clients the declared pid must also run the
  // declared binary: 100 runs recorder, so "pacat" is refused. In the Flatpak row the sandbox's id
  // wins over the id the client declares.
  const struct {
    const char* name;
    ClientFacts facts;
    const char* expected;
  } kCases[] = {
      {"natively, the process that connected",
       {.declared = {.binary = "pw-cat"}, .isNative = true, .connectedProcessId = "100"},
       "org.example.Recorder"},
      {"natively, a process that started after the client came",
       {.declared = {.binary = "pw-cat"}, .isNative = true, .connectedProcessId = "101"},
       "pw-cat"},
      {"natively, another user's process",
       {.declared = {.binary = "pw-cat"}, .isNative = true, .connectedProcessId = "102"},
       "pw-cat"},
      {"natively, a process that is gone",
       {.declared = {.binary = "pw-cat"}, .isNative = true, .connectedProcessId = "109"},
       "pw-cat"},
      {"natively, another pid namespace's server",
       {.declared = {.binary = "pw-cat"}, .declaredProcessId = "100", .isNative = true},
       "pw-cat"},
      {"natively, through PipeWire's pulse server: the pid its client declares",
       {.declared = {.binary = "recorder"},
        .declaredProcessId = "100",
        .isNative = true,
        .connectedProcessId = "103"},
       "org.example.Recorder"},
      {"the declared pid and program",
       {.declared = {.binary = "recorder"}, .declaredProcessId = "100"},
       "org.example.Recorder"},
      {"a declared pid that runs another program",
       {.declared = {.binary = "pacat"}, .declaredProcessId = "100"},
       "pacat"},
      {"a declared pid of a later process",
       {.declared = {.binary = "recorder"}, .declaredProcessId = "101"},
       "recorder"},
      {"a declared pid of another user's process",
       {.declared = {.binary = "recorder"}, .declaredProcessId = "102"},
       "recorder"},
      {"a declared pid of a Flatpak's sandbox",
       {.declared = {.id = "org.example.Recorder", .binary = "parecorder"},
        .declaredProcessId = "2"},
       "org.example.Flat"},
      {"a declared pid that is no number",
       {.declared = {.binary = "pacat"}, .declaredProcessId = "1e3"},
       "pacat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const, so a copy takes the time of appearance that all rows share.
    ClientFacts facts = c.facts;
    facts.appearedAt = appeared;
    // A fresh namer for each row keeps one row's result from resting on what an earlier row left
    // behind.
    SystemNamer namer = makeNamer(true);
    EXPECT_EQ(namer.nameApplication(facts), c.expected);
  }
  // A monitor inside a sandbox of its own uses no pid at all.
  SystemNamer sandboxed = makeNamer(false);
  // The same facts give "org.example.Recorder" in the table above. Only the last argument of the
  // namer differs, so the fallback to the declared binary comes from it.
  EXPECT_EQ(
      sandboxed.nameApplication(
          {.declared = {.binary = "recorder"}, .declaredProcessId = "100", .appearedAt = appeared}),
      "recorder");
}

}  // namespace
}  // namespace aim::naming
