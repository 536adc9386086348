// The reader of installed entries and its watch, against real files in a temporary folder: the
// applications folders, IDs, which file of an ID wins, programs found as a launcher finds them,
// files that are no entries, and changes seen at the next look.
#include "audio/naming/desktop_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace aim::naming {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each case sets some of the variables and lists the folders in order of precedence, each with
// "applications" added. The comparison of whole vectors makes a wrong order fail as much as a
// wrong folder.
TEST(FindApplicationFolders, FollowsTheXdgBaseDirectorySpecification) {
  const struct {
    const char* name;
    // Members that a case does not name keep their defaults, which is how a case leaves a variable
    // unset.
    DesktopVariables variables;
    // A relative piece is dropped, and the defaults come in only when no piece is left. From
    // "share:/opt/share::./x" just /opt/share stays, while "share:x" leaves nothing and gives
    // /usr/local/share and /usr/share.
    std::vector<std::string> folders;
  } kCases[] = {
      {"both set",
       {.dataHome = "/home/u/data", .dataDirs = "/opt/share:/usr/share", .home = "/home/u"},
       {"/home/u/data/applications", "/opt/share/applications", "/usr/share/applications"}},
      {"the defaults",
       {.home = "/home/u"},
       {"/home/u/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"a relative data home counts as unset",
       {.dataHome = "data", .dataDirs = "/usr/share", .home = "/home/u"},
       {"/home/u/.local/share/applications", "/usr/share/applications"}},
      {"relative data folders are ignored",
       {.dataDirs = "share:/opt/share::./x", .home = "/home/u"},
       {"/home/u/.local/share/applications", "/opt/share/applications"}},
      {"data folders that are all relative count as unset",
       {.dataDirs = "share:x", .home = "/home/u"},
       {"/home/u/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"no home", {.dataDirs = "/usr/share"}, {"/usr/share/applications"}},
      {"a relative home",
       {.dataDirs = "/usr/share", .home = "home/u"},
       {"/usr/share/applications"}},
      {"a data home without a home",
       {.dataHome = "/data", .dataDirs = "/usr/share"},
       {"/data/applications", "/usr/share/applications"}},
      {"each folder once, however written",
       {.dataHome = "/usr/share/", .dataDirs = "/usr//share:/usr/local/../share:/opt/./share/"},
       {"/usr/share/applications", "/opt/share/applications"}},
      {"the root",
       {.dataHome = "/", .dataDirs = "/usr/share"},
       {"/applications", "/usr/share/applications"}},
  };
  // Duplicates are judged after the paths are normalised: "/usr//share" and "/usr/local/../share"
  // both become /usr/share, which the data home "/usr/share/" has already given, so of four
  // written folders two remain.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findApplicationFolders(c.variables), c.folders);
  }
}

// Builds the facts of a running process that doesLaunch is asked about. The executable has to be
// the resolved path, as cases that go through symlinks expect the target here. Arguments are the
// words as the process got them, and argumentPaths the files that they stand for.
ProcessFacts runs(const fs::path& executable, std::vector<std::string> arguments = {},
                  std::vector<std::string> argumentPaths = {}) {
  return {.executable = executable.string(),
          .arguments = std::move(arguments),
          .argumentPaths = std::move(argumentPaths)};
}

// An entry's text: an application with this Exec line and further lines.
std::string entry(std::string_view exec, std::string_view more = "") {
  // The Exec text goes in as it is, without quoting, so a program path with a space needs its
  // quotes from the caller. Further lines must each end in a newline, as in "Hidden=true\n".
  return "[Desktop Entry]\nType=Application\nName=Example\nExec=" + std::string(exec) + "\n" +
         std::string(more);
}

// Takes the permission overrides (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) out of this thread's
// effective capabilities while it lives, so that file modes apply as they do to a user: the tests
// run as root, which reads a file of mode 000.
class WithoutPermissionOverrides {
 public:
  WithoutPermissionOverrides() {
    // If the capabilities cannot be read, nothing is changed and isReduced stays false, so the
    // destructor leaves them alone too. Tests find out through isModeEnforced whether modes apply,
    // not from this class.
    if (syscall(SYS_capget, &header, saved) != 0) return;
    // Version 3 of the interface passes 64 capability bits as two structs of 32 bits each, so both
    // must be handed over, though the two capabilities taken out are in the first.
    __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
    // Just the effective set is reduced. The permitted set keeps both capabilities, and without
    // them there the destructor could not raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    isReduced = syscall(SYS_capset, &header, reduced) == 0;
  }
  ~WithoutPermissionOverrides() {
    // Restores the saved sets only after a successful reduction. In the tests the object is local
    // to the test body, so the overrides are back before TearDown removes the folder.
    if (isReduced) syscall(SYS_capset, &header, saved);
  }
  // A copy would restore the capabilities a second time, and perhaps while the first object is
  // still meant to hold them down.
  WithoutPermissionOverrides(const WithoutPermissionOverrides&) = delete;
  WithoutPermissionOverrides& operator=(const WithoutPermissionOverrides&) = delete;

 private:
  // A pid of 0 names the calling thread, so other threads keep their capabilities.
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct saved[2]{};
  bool isReduced = false;
};

// Returns whether a file of mode 000 cannot be read (a user's case), after making one.
bool isModeEnforced(const fs::path& probe) {
  // The stream is a temporary that closes at the end of this statement, so the file is written in
  // full before its mode is taken away.
  std::ofstream(probe) << "x";
  fs::permissions(probe, fs::perms::none);
  const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  // The answer comes from trying to open the file rather than from the user ID, so it also covers
  // a root whose overrides are gone. The probe stays behind for TearDown to remove.
  return fd < 0;
}

// A temporary folder with helpers to install entries and programs in it.
class DesktopReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "aim-desktop-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so pattern must be a writable string and
    // holds the real name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself be reached through a symlink. The tests compare against
    // resolved program paths, so root has to be resolved before other paths are built from it.
    root = fs::canonical(pattern);
    bin = root / "bin";
    fs::create_directories(bin);
  }
  void TearDown() override {
    // Modes taken away are given back first, so that a user can remove everything.
    std::error_code error;
    // The error code overloads keep a failed step from throwing out of the clean-up. A folder's
    // mode is restored while the iterator stands on it, before the increment goes down into it, so
    // a folder of mode 000 can still be entered.
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Setting permissions follows symlinks. Without this check the links that tests make to "/",
      // "/usr" or /dev/zero would have the modes of their targets changed.
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, error);
    }
    // Symlinks are removed as links, so their targets outside the temporary folder stay.
    fs::remove_all(root, error);
  }

  static void writeFile(const fs::path& path, std::string_view text) {
    // Makes the missing parent folders as well, so writing one entry can create a whole
    // applications folder. Tests of the watch rely on this when they make a folder and its entry
    // in one step.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Makes an executable program file; a binary unless its text says otherwise.
  static fs::path makeProgram(const fs::path& path, std::string_view text =
                                                        "\x7f"
                                                        "ELF") {
    writeFile(path, text);
    // writeFile leaves a new file without execute permission, and an existing one with the mode it
    // had, so the mode is set after the writing.
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  // Reads once, without a watch. The order of the folders is their precedence, and bin is the
  // whole PATH, so a bare name in an Exec line is found just when the test put that program in
  // bin.
  DesktopIndex readIndex(const std::vector<fs::path>& folders) const {
    std::vector<std::string> paths;
    for (const fs::path& folder : folders) paths.push_back(folder.string());
    return readDesktopIndex(paths, bin.string());
  }

  fs::path root;
  fs::path bin;
};

// An ID is the path below the applications folder without ".desktop" and with dashes for slashes:
// wine/Programs/Baz/baz.desktop becomes wine-Programs-Baz-baz. Of the seven files made here three
// have one. A bare ".desktop" has no name left, and "foo.desktop.dpkg-new" ends in something else.
TEST_F(DesktopReaderTest, ReadsEveryEntryUnderItsId) {
  const fs::path apps = root / "applications";
  const fs::path program = makeProgram(bin / "program");
  writeFile(apps / "org.example.Foo.desktop", entry(program.string()));
  writeFile(apps / "kde4" / "bar.desktop", entry(program.string()));
  writeFile(apps / "wine" / "Programs" / "Baz" / "baz.desktop", entry(program.string()));
  writeFile(apps / "notes.txt", entry(program.string()));
  writeFile(apps / ".desktop", entry(program.string()));
  writeFile(apps / "foo.desktop.dpkg-new", entry(program.string()));
  writeFile(apps / "mimeinfo.cache", "[MIME Cache]\ntext/plain=org.example.Foo.desktop;\n");

  const DesktopIndex index = readIndex({apps});
  EXPECT_EQ(index.size(), 3u);
  for (const char* id : {"org.example.Foo", "kde4-bar", "wine-Programs-Baz-baz"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(index.isInstalled(id));
    EXPECT_TRUE(index.doesLaunch(id, runs(program)));
  }
}

// An entry that parses decides its ID, even if the decision is that nothing is installed: Hidden,
// a Link or a missing Type hides the system's application. A file that does not parse decides
// nothing, and the next folder's file takes over.
TEST_F(DesktopReaderTest, TheFirstEntryOfAnIdWins) {
  const fs::path first = makeProgram(bin / "first");
  const fs::path second = makeProgram(bin / "second");
  const struct {
    const char* name;
    std::string text;
    bool isInstalled;
    // The program that must be found behind the ID, or nullopt if neither of the two may match. An
    // installed application can have none.
    std::optional<fs::path> program;
  } kCases[] = {
      {"an application", entry(first.string()), true, first},
      {"a hidden entry", entry(first.string(), "Hidden=true\n"), false, std::nullopt},
      {"a link", "[Desktop Entry]\nType=Link\nURL=https://example.org/\n", false, std::nullopt},
      {"an entry without a type", "[Desktop Entry]\nExec=first\n", false, std::nullopt},
      {"an entry that menus do not show", entry(first.string(), "NoDisplay=true\n"), true, first},
      {"an application whose Exec is refused", entry("sh -c 'first'"), true, std::nullopt},
      {"a file that is no entry", "[Desktop Entry]\nExec first\n", true, second},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, "0", "1" and so on, so that no files of an earlier case take part.
    const fs::path folder = root / std::to_string(row++);
    writeFile(folder / "data" / "app.desktop", c.text);
    writeFile(folder / "system" / "app.desktop", entry(second.string()));
    const DesktopIndex index = readIndex({folder / "data", folder / "system"});
    EXPECT_EQ(index.isInstalled("app"), c.isInstalled);
    // An empty optional compares unequal to a path, so for nullopt this line and the next both
    // expect false.
    EXPECT_EQ(index.doesLaunch("app", runs(first)), c.program == first);
    EXPECT_EQ(index.doesLaunch("app", runs(second)), c.program == second);
    // In the other order, the other file wins.
    EXPECT_TRUE(readIndex({folder / "system", folder / "data"}).doesLaunch("app", runs(second)));
  }
}

// Both a/b.desktop and a-b.desktop give the ID "a-b". A folder lists its names in no fixed order,
// so the reader has to order them itself, or the winner could differ from one machine to the next.
TEST_F(DesktopReaderTest, OfTwoFilesOfOneIdInAFolderTheSameWinsEachTime) {
  const fs::path apps = root / "applications";
  const fs::path inSubfolder = makeProgram(bin / "in-subfolder");
  const fs::path dashed = makeProgram(bin / "dashed");
  writeFile(apps / "a" / "b.desktop", entry(inSubfolder.string()));
  writeFile(apps / "a-b.desktop", entry(dashed.string()));
  const DesktopIndex index = readIndex({apps});
  // The two files count as one ID, not as two entries.
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.doesLaunch("a-b", runs(inSubfolder))) << "in name order, \"a\" comes first";
  EXPECT_FALSE(index.doesLaunch("a-b", runs(dashed)));
}

// NoDisplay changes one answer only. The entry still counts as installed and still matches its
// program when asked by ID, but a search from the process back to an ID passes over it.
TEST_F(DesktopReaderTest, AnEntryMenusDoNotShowIsInstalledButNamesNoLauncher) {
  const fs::path apps = root / "applications";
  const fs::path shown = makeProgram(bin / "shown");
  const fs::path unshown = makeProgram(bin / "unshown");
  writeFile(apps / "org.example.Shown.desktop", entry(shown.string()));
  writeFile(apps / "org.example.Unshown.desktop", entry(unshown.string(), "NoDisplay=true\n"));
  const DesktopIndex index = readIndex({apps});
  EXPECT_TRUE(index.isInstalled("org.example.Unshown"));
  EXPECT_TRUE(index.doesLaunch("org.example.Unshown", runs(unshown)));
  EXPECT_EQ(index.findOnlyLauncher(runs(unshown)), std::nullopt);
  EXPECT_EQ(index.findOnlyLauncher(runs(shown)), "org.example.Shown");
}

TEST_F(DesktopReaderTest, FindsProgramsAsALauncherDoes) {
  // A second folder of the PATH used below. "tool" is in both folders, to show that the first one
  // wins, and "only-later" in this one alone, to show that the search goes on.
  const fs::path later = root / "later";
  const fs::path tool = makeProgram(bin / "tool");
  const fs::path laterTool = makeProgram(later / "tool");
  const fs::path onlyLater = makeProgram(later / "only-later");
  const fs::path real = makeProgram(root / "lib" / "real");
  // The target is relative to bin, where the link lies. A process started through the link has the
  // target as its executable, so the case expects root/lib/real.
  fs::create_symlink("../lib/real", bin / "link");
  // Written without makeProgram, so it has a program's content but no execute permission. The text
  // is in two literals because E is a hexadecimal digit: "\x7fELF" in one piece would take it into
  // the escape.
  writeFile(bin / "plain",
            "\x7f"
            "ELF");
  // A folder usually has execute bits, so a check of the mode alone would take it for a program.
  fs::create_directories(bin / "folder");
  const fs::path spaced = makeProgram(root / "My Apps" / "run");
  // The file name holds one backslash. In its Exec line the file has four: the unescaping of the
  // value turns them into two, and the rule for quoted arguments turns those into one.
  const fs::path backslashed = makeProgram(bin / "odd\\name");
  // /bin/sh is often a symlink to some other shell, and the process shows the resolved file.
  const fs::path sh = fs::canonical("/bin/sh");

  const struct {
    const char* name;
    // Whole lines put after the group header and the Type. The entries have no Name, and they must
    // count as installed even so.
    std::string lines;
    ProcessFacts process;
    // The expected answer for the process. The false rows matter as much, since a reader that
    // matched by file name alone would take later/tool for bin/tool.
    bool launches;
  } kCases[] = {
      {"a bare name, first on PATH", "Exec=tool %U\n", runs(tool), true},
      {"not the later one of its name", "Exec=tool %U\n", runs(laterTool), false},
      {"a bare name later on PATH", "Exec=only-later\n", runs(onlyLater), true},
      {"a bare name through a symlink", "Exec=link\n", runs(real), true},
      {"an absolute path through a symlink", "Exec=" + (bin / "link").string() + "\n", runs(real),
       true},
      {"a file nobody may execute", "Exec=plain\n", runs(bin / "plain"), false},
      {"a folder", "Exec=folder\n", runs(bin / "folder"), false},
      {"a relative path", "Exec=bin/tool\n", runs(tool), false},
      {"a quoted path", "Exec=\"" + spaced.string() + "\" %U\n", runs(spaced), true},
      {"a quoted path with an escaped space",
       "Exec=\"" + (root / "My\\sApps" / "run").string() + "\"\n", runs(spaced), true},
      {"a backslash escaped for both rules",
       "Exec=\"" + (bin / "odd\\\\\\\\name").string() + "\"\n", runs(backslashed), true},
      {"through env", "Exec=env GDK_BACKEND=x11 tool %U\n", runs(tool), true},
      {"single quotes", "Exec=sh -c 'tool'\n", runs(sh, {"-c", "tool"}), true},
      {"the same without them", "Exec=sh -c tool\n", runs(sh, {"-c", "tool"}), true},
      {"a backslash outside quotes, kept by GLib's unescaping",
       "Exec=" + (root / "My\\ Apps" / "run").string() + " %U\n", runs(spaced), true},
      {"an Exec with a quote left open", "Exec=\"" + spaced.string() + "\n", runs(spaced), false},
      {"TryExec beside an Exec with a quote left open",
       "Exec=sh -c 'only-later\nTryExec=only-later\n", runs(onlyLater), true},
  };
  // All rows go into one folder and are read once. The row number is the only link between a case
  // and its ID, so both loops must count from 0 in the same order.
  const fs::path apps = root / "applications";
  int row = 0;
  for (const auto& c : kCases) {
    writeFile(apps / ("row" + std::to_string(row++) + ".desktop"),
              "[Desktop Entry]\nType=Application\n" + c.lines);
  }
  // readIndex is not used here because it passes bin alone. The order bin, later, /usr/bin decides
  // the cases on "tool", and /usr/bin is there for sh and env.
  const DesktopIndex index = readDesktopIndex(std::vector<std::string>{apps.string()},
                                              bin.string() + ":" + later.string() + ":/usr/bin");
  row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "row" + std::to_string(row++);
    // Whether an entry is installed does not depend on its program being found: even the row with
    // an open quote or a file that cannot be executed keeps its ID.
    EXPECT_TRUE(index.isInstalled(id));
    EXPECT_EQ(index.doesLaunch(id, c.process), c.launches);
  }
}

// The kernel runs a "#!" script as its interpreter, so the process shows the interpreter as
// executable and the script as an argument. The reader must follow the first line of the program
// to match such a process.
TEST_F(DesktopReaderTest, FindsTheInterpreterOfAScriptProgram) {
  const fs::path interpreter = makeProgram(root / "lib" / "fakepy3.11");
  // The process would show fakepy3.11, the link's target, so the index must resolve "fakepy" to
  // that file.
  fs::create_symlink(interpreter, bin / "fakepy");
  const fs::path sh = fs::canonical("/bin/sh");
  const struct {
    const char* name;
    // The script's first line. With "#!/usr/bin/env -S fakepy -u" the interpreter is neither env
    // nor the option: env is looked through, its options are passed over, and fakepy is searched
    // on PATH.
    std::string head;
    fs::path interpreter;
  } kCases[] = {
      {"an absolute interpreter through a symlink", "#!" + (bin / "fakepy").string() + "\n",
       interpreter},
      {"one that env finds on PATH", "#!/usr/bin/env fakepy\n", interpreter},
      {"one that env finds after its options", "#!/usr/bin/env -S fakepy -u\n", interpreter},
      {"the system's shell", "#! /bin/sh -e\n", sh},
  };
  const fs::path apps = root / "applications";
  // Filled in the order of kCases, so scripts[i] belongs to kCases[i] in the checks below.
  std::vector<fs::path> scripts;
  for (const auto& c : kCases) {
    // The size is taken before the push, so the names run script0, script1 and so on, without a
    // counter of their own.
    scripts.push_back(makeProgram(bin / ("script" + std::to_string(scripts.size())), c.head));
    writeFile(apps / (scripts.back().filename().string() + ".desktop"),
              entry(scripts.back().filename().string() + " %F"));
  }
  const DesktopIndex index = readIndex({apps});
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const std::string id = scripts[i].filename().string();
    EXPECT_TRUE(index.doesLaunch(
        id, runs(kCases[i].interpreter, {scripts[i].string()}, {scripts[i].string()})));
    // The interpreter alone is not enough. Otherwise each application written in the same language
    // would match each other's entries.
    EXPECT_FALSE(index.doesLaunch(id, runs(kCases[i].interpreter, {"other"}, {"/other"})))
        << "the interpreter running another script";
    EXPECT_FALSE(index.doesLaunch(id, runs(scripts[i]))) << "a script runs as its interpreter";
  }
}

// If a first line leads to no usable interpreter, the program itself is what doesLaunch compares
// with. The check of the file's kind has to come before reading: opening a FIFO for reading waits
// for a writer, and /dev/zero never ends.
TEST_F(DesktopReaderTest, AProgramWhoseInterpreterIsNoFileIsTheProgram) {
  ASSERT_EQ(mkfifo((bin / "fifo").c_str(), 0755), 0);
  const struct {
    const char* name;
    // The program's first bytes. The relative interpreter is not searched on PATH, and the last
    // case has no "#!" at all.
    std::string head;
  } kCases[] = {
      {"a FIFO", "#!" + (bin / "fifo").string() + "\n"},
      {"a device", "#!/dev/zero\n"},
      {"a missing file", "#!" + (bin / "missing").string() + "\n"},
      {"a relative path", "#!fakepy\n"},
      {"a binary",
       "\x7f"
       "ELF\x02\x01\x01"},
  };
  const fs::path apps = root / "applications";
  std::vector<fs::path> programs;
  for (const auto& c : kCases) {
    programs.push_back(makeProgram(bin / ("program" + std::to_string(programs.size())), c.head));
    writeFile(apps / (programs.back().filename().string() + ".desktop"),
              entry(programs.back().string()));
  }
  const DesktopIndex index = readIndex({apps});
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_TRUE(index.doesLaunch(programs[i].filename().string(), runs(programs[i])));
  }
}

// Here the program named by Exec is itself the FIFO or the device, not its interpreter. The entry
// stays installed, but no process matches it.
TEST_F(DesktopReaderTest, AProgramThatIsNoRegularFileIsNotFound) {
  // The mode asks for execute permission, so it is the kind of file that must rule the FIFO out,
  // not its mode.
  ASSERT_EQ(mkfifo((bin / "fifo").c_str(), 0755), 0);
  fs::create_symlink("/dev/zero", bin / "zero");
  const fs::path apps = root / "applications";
  writeFile(apps / "fifo.desktop", entry("fifo"));
  writeFile(apps / "zero.desktop", entry((bin / "zero").string()));
  const DesktopIndex index = readIndex({apps});
  EXPECT_TRUE(index.isInstalled("fifo"));
  EXPECT_FALSE(index.doesLaunch("fifo", runs(bin / "fifo")));
  EXPECT_TRUE(index.isInstalled("zero"));
  // Asks with the link's target, as a resolved program would be compared, so the answer is not
  // false merely because the link's own path differs.
  EXPECT_FALSE(index.doesLaunch("zero", runs("/dev/zero")));
}

// For an interpreter the script tells applications apart. A script matches either as the same word
// in the arguments or as the same resolved file among argumentPaths.
TEST_F(DesktopReaderTest, FindsTheScriptAnEntryRuns) {
  const fs::path interpreter = makeProgram(bin / "fakepy");
  // A plain file without execute permission, which is enough for a script that an interpreter
  // opens.
  const fs::path script = root / "app" / "main.py";
  writeFile(script, "print()\n");
  fs::create_symlink(script, root / "link.py");
  const struct {
    const char* name;
    std::string lines;
    // Words and paths are given separately so that a case can let just one of them match.
    // "./main.py" differs from the entry's "main.py", so that case needs Path=root/app to arrive
    // at root/app/main.py. With the word "main.py" itself, no path is needed.
    ProcessFacts process;
    // Without Path, or with a relative one, a relative script has no known folder, and the reader
    // must answer false rather than guess one.
    bool launches;
  } kCases[] = {
      {"relative to Path", "Exec=fakepy main.py\nPath=" + (root / "app").string() + "\n",
       runs(interpreter, {"./main.py"}, {script.string()}), true},
      {"relative without Path", "Exec=fakepy main.py\n",
       runs(interpreter, {"./main.py"}, {script.string()}), false},
      {"relative to a relative Path", "Exec=fakepy main.py\nPath=app\n",
       runs(interpreter, {"./main.py"}, {script.string()}), false},
      {"as written", "Exec=fakepy main.py\n", runs(interpreter, {"main.py"}, {}), true},
      {"absolute through a symlink", "Exec=fakepy " + (root / "link.py").string() + " %f\n",
       runs(interpreter, {"/elsewhere/main.py"}, {script.string()}), true},
      {"after options", "Exec=fakepy -u -O " + script.string() + "\n",
       runs(interpreter, {"-u", script.string()}, {script.string()}), true},
      {"another script", "Exec=fakepy " + script.string() + "\n",
       runs(interpreter, {"other.py"}, {(root / "other.py").string()}), false},
  };
  const fs::path apps = root / "applications";
  int row = 0;
  for (const auto& c : kCases) {
    writeFile(apps / ("row" + std::to_string(row++) + ".desktop"),
              "[Desktop Entry]\nType=Application\n" + c.lines);
  }
  const DesktopIndex index = readIndex({apps});
  row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.doesLaunch("row" + std::to_string(row++), c.process), c.launches);
  }
}

// Each case makes data/app.desktop something that is no entry; system/app.desktop is one. The
// reading must neither block nor write anything, and leaves the ID to the system's entry.
TEST_F(DesktopReaderTest, LeavesOutFilesThatAreNoEntries) {
  // The two files of the ID name different programs, so the one that matches tells which file was
  // taken.
  const fs::path dataProgram = makeProgram(bin / "data-program");
  const fs::path systemProgram = makeProgram(bin / "system-program");
  const std::string valid = entry(dataProgram.string());
  // Gives a valid entry of exactly this size. The "#" and the newline take the two bytes
  // subtracted: an entry of 100 bytes padded to 150 gets 48 x's. The size must be at least the
  // entry's plus 2, or the subtraction wraps round.
  const auto padded = [&](std::size_t size) {
    return valid + "#" + std::string(size - valid.size() - 2, 'x') + "\n";
  };
  const struct {
    const char* name;
    // Makes the file at the path it gets. The folder above exists by then. An ASSERT inside such a
    // function leaves just that function, so the test goes on to its checks.
    std::function<void(const fs::path&)> make;
  } kCases[] = {
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"a symlink to /dev/zero",
       [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"a symlink to a file whose reading fails",
       [](const fs::path& path) { fs::create_symlink("/proc/self/mem", path); }},
      {"a dangling symlink",
       [](const fs::path& path) { fs::create_symlink("missing.desktop", path); }},
      {"a symlink to itself",
       [](const fs::path& path) { fs::create_symlink(path.filename(), path); }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
      {"a file one byte over the bound",
       [&](const fs::path& path) { writeFile(path, padded(kMostEntryBytes + 1)); }},
      {"a huge file",
       [&](const fs::path& path) {
         // Starts as a valid entry, so that the size alone is the reason to refuse it.
         writeFile(path, valid);
         // Growing a file this way fills it with zero bytes, which most file systems store as a
         // hole, so the 1 GiB takes hardly any disk space. A reader without a bound would take it
         // all into memory.
         fs::resize_file(path, std::uintmax_t(1) << 30);
       }},
      {"a binary file",
       [](const fs::path& path) {
         // The length is given because the text holds NUL bytes, where a plain C string would end.
         // It counts 1 + 3 + 3 + 2 bytes before the group header, 15 for the header and 1 for the
         // newline, which makes 25.
         writeFile(path, std::string("\x7f"
                                     "ELF\x02\x01\x01\0\0[Desktop Entry]\n",
                                     25));
       }},
      {"a file with a key name GLib refuses",
       [&](const fs::path& path) { writeFile(path, valid + "Name [de]=x\n"); }},
      {"a file that starts with a byte order mark",
       [&](const fs::path& path) { writeFile(path, "\xEF\xBB\xBF" + valid); }},
      {"a malformed file",
       [](const fs::path& path) { writeFile(path, "[Desktop Entry]\nType=Application\nExec\n"); }},
      {"an empty file", [](const fs::path& path) { writeFile(path, ""); }},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / std::to_string(row++);
    // Some cases make a link, a folder or a FIFO directly and create no parents, so the folder
    // must be there first.
    fs::create_directories(folder / "data");
    c.make(folder / "data" / "app.desktop");
    writeFile(folder / "system" / "app.desktop", entry(systemProgram.string()));
    // Captures around the reading alone. The capture has to be ended by the next statement but one
    // before another case may start its own.
    testing::internal::CaptureStderr();
    const DesktopIndex index = readIndex({folder / "data", folder / "system"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(index.doesLaunch("app", runs(systemProgram)));
    EXPECT_FALSE(index.doesLaunch("app", runs(dataProgram)));
  }
  // On the bound's other side, the data's entry is read.
  writeFile(root / "bound" / "data" / "app.desktop", padded(kMostEntryBytes));
  // With exactly kMostEntryBytes the data's entry must win over this one, so the bound itself is
  // still allowed. Together with the case of one byte more, this fixes the comparison.
  writeFile(root / "bound" / "system" / "app.desktop", entry(systemProgram.string()));
  EXPECT_TRUE(readIndex({root / "bound" / "data", root / "bound" / "system"})
                  .doesLaunch("app", runs(dataProgram)));
}

// A symlink is never read as a folder: neither one that leads out of the applications folders,
// nor one that leads back into them. Only real folders are read and watched.
TEST_F(DesktopReaderTest, NeverReadsASymlinkAsAFolder) {
  const fs::path program = makeProgram(bin / "program");
  const fs::path data = root / "data";
  const fs::path system = root / "system";
  writeFile(data / "foo.desktop", entry(program.string()));
  writeFile(data / "sub" / "x.desktop", entry(program.string()));
  writeFile(root / "outside" / "y.desktop", entry(program.string()));
  fs::create_directory_symlink("/", data / "root");
  fs::create_directory_symlink("/usr", data / "usr");
  fs::create_directory_symlink(".", data / "self");
  fs::create_directory_symlink("..", data / "sub" / "up");
  fs::create_directory_symlink(system, data / "linked");
  fs::create_directory_symlink(root / "outside", data / "outside");
  writeFile(system / "bar.desktop", entry(program.string()));
  fs::create_directory_symlink(data, system / "back");

  testing::internal::CaptureStderr();
  const DesktopIndex index = readIndex({data, system});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(index.size(), 3u);
  for (const char* id : {"foo", "sub-x", "bar"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(index.isInstalled(id));
  }
  // Each of these IDs would come from following one of the links: linked-bar from data/linked,
  // back-foo from system/back, sub-up-foo from data/sub/up.
  for (const char* id : {"outside-y", "linked-bar", "back-foo", "self-foo", "sub-up-foo"}) {
    SCOPED_TRACE(id);
    // hasEntryFile is the stricter question, as it is also true for files that decide nothing.
    // False here means that the file was not even listed.
    EXPECT_FALSE(index.hasEntryFile(id)) << "read through a symlink";
  }

  std::vector<std::string> paths = {data.string(), system.string()};
  InstalledApplications installed(paths, bin.string());
  installed.read();
  const DesktopFigures figures = installed.readFigures();
  EXPECT_EQ(figures.folders.folders, 3u) << "data, data/sub and system";
  // Both applications folders exist, so no folder above them needs a watch, and the count equals
  // that of the folders read.
  EXPECT_EQ(figures.folders.watches, 3u);
  EXPECT_EQ(figures.entryFiles, 3u);
}

// An applications folder that is an earlier one, through a symlink, holds that one's IDs: it is
// read once.
TEST_F(DesktopReaderTest, ReadsAnApplicationsFolderReachedTwiceOnce) {
  const fs::path program = makeProgram(bin / "program");
  const fs::path other = makeProgram(bin / "other");
  const fs::path system = root / "system";
  writeFile(system / "foo.desktop", entry(program.string()));
  writeFile(root / "local" / "foo.desktop", entry(other.string()));
  fs::create_directory_symlink(system, root / "alias");
  std::vector<std::string> paths = {system.string(), (root / "local").string(),
                                    (root / "alias").string()};
  InstalledApplications installed(paths, bin.string());
  // system comes first in the list, so its foo decides, and local/foo is counted but loses.
  EXPECT_TRUE(installed.read().doesLaunch("foo", runs(program)));
  const DesktopFigures figures = installed.readFigures();
  EXPECT_EQ(figures.folders.folders, 2u);
  EXPECT_EQ(figures.entryFiles, 2u);
}

// Each case makes data/app.desktop a file that GLib loads as an application and that a reader of
// the Desktop Entry Specification alone would refuse: it wins over system/app.desktop, as it does
// for the desktop.
TEST_F(DesktopReaderTest, TakesEveryEntryGLibTakes) {
  const fs::path first = makeProgram(bin / "first");
  const fs::path second = makeProgram(bin / "second");
  // Kept apart from the head so that a case can put other lines or groups between them, or write
  // Exec twice.
  const std::string exec = "Exec=" + first.string() + "\n";
  const std::string head = "[Desktop Entry]\nType=Application\n";
  const struct {
    const char* name;
    // The cases show which of two statements counts. A group written twice is read as one, so Type
    // from the first part and Exec from the second make one entry. Of a key written twice the last
    // value holds, so the case names the second program first and still expects the first.
    std::string text;
  } kCases[] = {
      {"a key with an underscore", head + exec + "X-Foo_Bar=1\n"},
      {"a key with a space inside", head + exec + "X Foo=1\n"},
      {"a locale beyond ASCII", head + exec + "Name[\xE4\xB8\xAD]=x\n"},
      {"the group written twice", head + "[X-A]\nA=1\n[Desktop Entry]\n" + exec},
      {"a key written twice", head + "Exec=" + second.string() + "\n" + exec},
      {"Exec in single quotes", head + "Exec='" + first.string() + "' %U\n"},
      {"Exec with a backslash outside quotes", head + "Exec=\\" + first.string() + "\n"},
      {"an unknown escape", head + exec + "Comment=a\\qb\n"},
      {"a control character in a value", head + exec + "Comment=a\x01z\n"},
      {"a translation that is not UTF-8", head + exec + "Name[fr]=\xE9t\xE9\n"},
      {"a NUL byte in a comment", head + "#\0\n"s + exec},
      {"a boolean of 0", head + exec + "Hidden=0\n"},
  };
  int row = 0;
  // Both checks are needed: the first program matching shows that the data's file was taken, and
  // the second not matching shows that the system's file did not come in as well.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / std::to_string(row++);
    writeFile(folder / "data" / "app.desktop", c.text);
    writeFile(folder / "system" / "app.desktop", entry(second.string()));
    const DesktopIndex index = readIndex({folder / "data", folder / "system"});
    EXPECT_TRUE(index.doesLaunch("app", runs(first)));
    EXPECT_FALSE(index.doesLaunch("app", runs(second)));
  }
  // A Hidden of 1 hides the ID as true does.
  writeFile(root / "hidden" / "data" / "app.desktop", head + exec + "Hidden=1\n");
  // A valid entry for the same ID, so "not installed" can only come from the hidden one ahead of
  // it.
  writeFile(root / "hidden" / "system" / "app.desktop", entry(second.string()));
  EXPECT_FALSE(
      readIndex({root / "hidden" / "data", root / "hidden" / "system"}).isInstalled("app"));
}

// An ID has an entry file whatever the file is: hidden, of another Type, shadowed, no entry at
// all, or no regular file.
TEST_F(DesktopReaderTest, KnowsEveryIdThatAFileHas) {
  const fs::path program = makeProgram(bin / "program");
  const fs::path data = root / "data";
  const fs::path system = root / "system";
  writeFile(data / "installed.desktop", entry(program.string()));
  writeFile(data / "hidden.desktop", entry(program.string(), "Hidden=true\n"));
  writeFile(data / "link.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.org/\n");
  writeFile(data / "malformed.desktop", "[Desktop Entry]\nType=Application\nExec\n");
  writeFile(data / "empty.desktop", "");
  // The entry at the start is valid, and the added bytes alone equal the bound, so the whole is
  // over it.
  writeFile(data / "big.desktop", entry(program.string()) + std::string(kMostEntryBytes, '#'));
  ASSERT_EQ(mkfifo((data / "fifo.desktop").c_str(), 0644), 0);
  // A folder whose name ends in ".desktop" gives an ID a file as well, though it can never be an
  // entry. The plain folder kde4 gives none.
  fs::create_directories(data / "folder.desktop");
  writeFile(data / "kde4" / "sub.desktop", entry(program.string()));
  writeFile(system / "shadowed.desktop", entry(program.string()));
  // This hides the valid entry in system: data comes first in the list, and Hidden decides the ID
  // instead of passing it on.
  writeFile(data / "shadowed.desktop", entry(program.string(), "Hidden=true\n"));
  writeFile(data / "notes.txt", entry(program.string()));

  const DesktopIndex index = readIndex({data, system});
  // hasFile asks whether a name exists, isInstalled whether an application stands behind it. In
  // each row where isInstalled holds, hasFile holds too, but not the other way round.
  const struct {
    const char* id;
    bool hasFile;
    bool isInstalled;
  } kCases[] = {
      {"installed", true, true},  {"hidden", true, false}, {"link", true, false},
      {"malformed", true, false}, {"empty", true, false},  {"big", true, false},
      {"fifo", true, false},      {"folder", true, false}, {"kde4-sub", true, true},
      {"shadowed", true, false},  {"notes", false, false}, {"kde4", false, false},
      {"missing", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(index.hasEntryFile(c.id), c.hasFile);
    EXPECT_EQ(index.isInstalled(c.id), c.isInstalled);
  }
}

// Deeper subfolders, further subfolders and further entry files than the bounds are left out,
// and said so; within the bounds the reading is whole. The bounds are each applications
// folder's: a full one leaves the next one read.
TEST_F(DesktopReaderTest, ReadsWithinItsBounds) {
  const fs::path program = makeProgram(bin / "program");
  {
    SCOPED_TRACE("depth");
    const fs::path apps = root / "deep";
    fs::path folder = apps;
    std::string id;
    // Goes two levels past the bound and reads after each one. The ID grows with the folder: at
    // level 2 it is "l1-l2-e".
    for (int level = 1; level <= kMostFolderDepth + 2; ++level) {
      folder /= "l" + std::to_string(level);
      id += "l" + std::to_string(level) + "-";
      writeFile(folder / "e.desktop", entry(program.string()));
      SCOPED_TRACE(level);
      EXPECT_EQ(readIndex({apps}).isInstalled(id + "e"), level <= kMostFolderDepth);
    }
    InstalledApplications installed({apps.string()}, bin.string());
    installed.read();
    // One more than the depth because the applications folder itself counts as a folder but not as
    // a level.
    EXPECT_EQ(installed.readFigures().folders.folders, std::size_t(kMostFolderDepth) + 1);
    // Two folders are too deep, but the reader meets just the first of them: it does not go into
    // that one, so it never learns of the one below.
    EXPECT_EQ(installed.readFigures().folders.skippedFolders, 1u);
  }
  {
    SCOPED_TRACE("folders");
    const fs::path apps = root / "wide";
    // Ten more than the bound, so the number skipped can be told from a mere sign that something
    // was skipped.
    const std::size_t made = kMostFolders + 10;
    for (std::size_t i = 0; i < made; ++i) {
      // The zeros make the order by name that of the numbers. Without them "f10" would come before
      // "f2", and the folders left out would not be the last ones.
      const std::string name = "f" +
                               std::string(i < 10    ? "00"
                                           : i < 100 ? "0"
                                                     : "") +
                               std::to_string(i);
      writeFile(apps / name / "x.desktop", "");
    }
    writeFile(root / "wide-system" / "sys.desktop", entry(program.string()));
    InstalledApplications installed({apps.string(), (root / "wide-system").string()}, bin.string());
    const DesktopIndex& index = installed.read();
    // The bound is 256 subfolders, so the numbers 0 to 255 are read and f256 is the first one left
    // out.
    EXPECT_TRUE(index.hasEntryFile("f255-x"));
    EXPECT_FALSE(index.hasEntryFile("f256-x"));
    EXPECT_TRUE(index.isInstalled("sys"));
    const DesktopFigures figures = installed.readFigures();
    // The two beyond the bound are the applications folders themselves, which do not use up its
    // places.
    EXPECT_EQ(figures.folders.folders, kMostFolders + 2);
    EXPECT_EQ(figures.folders.watches, kMostFolders + 2);
    EXPECT_EQ(figures.folders.skippedFolders, made - kMostFolders);
    // One file for each subfolder read and one in the system's folder. The empty x.desktop files
    // count, though they are no entries.
    EXPECT_EQ(figures.entryFiles, kMostFolders + 1);
  }
  {
    SCOPED_TRACE("entry files");
    const fs::path apps = root / "many";
    fs::create_directories(apps);
    const std::size_t made = kMostEntryFiles + 5;
    for (std::size_t i = 0; i < made; ++i) {
      std::string name = std::to_string(i);
      // Six digits, again so that the order by name is the order by number: 8192 becomes
      // "e008192.desktop".
      name = "e" + std::string(6 - name.size(), '0') + name + ".desktop";
      // Opens and closes files directly because thousands are made. Each stays empty, as
      // hasEntryFile and the figures need names alone.
      const int fd = open((apps / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    writeFile(root / "many-system" / "sys.desktop", entry(program.string()));
    InstalledApplications installed({apps.string(), (root / "many-system").string()}, bin.string());
    const DesktopIndex& index = installed.read();
    // The bound is 8192 files, so numbers 0 to 8191 are in and the five from 8192 on are left out.
    EXPECT_TRUE(index.hasEntryFile("e008191"));
    EXPECT_FALSE(index.hasEntryFile("e008192"));
    EXPECT_TRUE(index.isInstalled("sys"));
    const DesktopFigures figures = installed.readFigures();
    EXPECT_EQ(figures.entryFiles, kMostEntryFiles + 1);
    EXPECT_EQ(figures.skippedEntryFiles, 5u);
    EXPECT_TRUE(installed.isCurrent()) << "what the bounds leave out is no reason to read again";
    // One more is left out as it comes; once one goes, the next one comes in.
    writeFile(apps / "late.desktop", "");
    // The folder is full, so the new file does not push out one that was there before, and it adds
    // one to the skipped files.
    EXPECT_FALSE(installed.read().hasEntryFile("late"));
    fs::remove(apps / "e000000.desktop");
    writeFile(apps / "later.desktop", "");
    // The removal has made one place free, and the file that arrives next takes it. "late" and the
    // five skipped at first are not looked up again for it.
    EXPECT_TRUE(installed.read().hasEntryFile("later"));
    EXPECT_FALSE(installed.read().hasEntryFile("e000000"));
    // Five from the first reading and "late". The count does not go down when a place becomes
    // free.
    EXPECT_EQ(installed.readFigures().skippedEntryFiles, 6u);
    // Both changes were taken in from their events, without reading the folders again.
    EXPECT_EQ(installed.readFigures().wholeReadings, 1u);
  }
}

TEST_F(DesktopReaderTest, LeavesOutWhatItMayNotRead) {
  // Must come before the probe, which would otherwise be read with root's overrides. Being local,
  // it also covers the reading below and ends with the test, even when the test is skipped.
  const WithoutPermissionOverrides withoutOverrides;
  if (!isModeEnforced(root / "probe")) GTEST_SKIP() << "file modes do not stop this process";
  const fs::path program = makeProgram(bin / "program");
  const fs::path data = root / "data";
  // The entry that shows the reading goes on past the ones it cannot open.
  writeFile(data / "readable.desktop", entry(program.string()));
  writeFile(data / "locked.desktop", entry(program.string()));
  // Modes are taken away after the files are written, as a closed folder could not be written
  // into.
  fs::permissions(data / "locked.desktop", fs::perms::none);
  writeFile(data / "closed" / "x.desktop", entry(program.string()));
  fs::permissions(data / "closed", fs::perms::none);
  writeFile(root / "closed" / "y.desktop", entry(program.string()));
  // Here a whole applications folder is closed, where data/closed is a subfolder of a readable
  // one. Neither may print an error or end the reading.
  fs::permissions(root / "closed", fs::perms::none);

  testing::internal::CaptureStderr();
  const DesktopIndex index = readIndex({data, root / "closed"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(index.isInstalled("readable"));
  EXPECT_FALSE(index.isInstalled("locked"));
  EXPECT_FALSE(index.isInstalled("closed-x"));
  EXPECT_FALSE(index.isInstalled("y"));
}

class InstalledApplicationsTest : public DesktopReaderTest {
 protected:
  void SetUp() override {
    // The base makes root and bin, which the program's path needs, so it has to run first.
    DesktopReaderTest::SetUp();
    program = makeProgram(bin / "program");
  }

  // Installed applications over folders, with bare programs found in bin.
  InstalledApplications watch(const std::vector<fs::path>& folders) const {
    std::vector<std::string> paths;
    for (const fs::path& folder : folders) paths.push_back(folder.string());
    return InstalledApplications(std::move(paths), bin.string());
  }

  fs::path program;
};

// inotify queues an event before the call that causes it returns: each change is checked at once.
TEST_F(InstalledApplicationsTest, SeesEntriesAddedChangedRenamedAndRemoved) {
  const fs::path apps = root / "applications";
  fs::create_directories(apps);
  InstalledApplications installed = watch({apps});
  EXPECT_FALSE(installed.isCurrent()) << "nothing read yet";
  // The first reading also sets the watches, so a change from here on is noticed.
  EXPECT_FALSE(installed.read().isInstalled("a"));
  EXPECT_TRUE(installed.isCurrent());

  writeFile(apps / "mimeinfo.cache", "[MIME Cache]\n");
  writeFile(apps / "a.desktop.dpkg-new", entry(program.string()));
  EXPECT_TRUE(installed.isCurrent()) << "files that are no entries do not count";
  // Package tools write a new file under another name and rename it into place. The content was
  // written before, under a name that does not count, so the rename must be enough to make the
  // index stale.
  fs::rename(apps / "a.desktop.dpkg-new", apps / "a.desktop");
  EXPECT_FALSE(installed.isCurrent()) << "renamed into place";
  EXPECT_TRUE(installed.read().isInstalled("a"));
  EXPECT_TRUE(installed.isCurrent());

  // Rewrites a file that exists, so the folder's list of names stays as it was. The change can be
  // seen through the write alone.
  writeFile(apps / "a.desktop", entry(program.string(), "Hidden=true\n"));
  EXPECT_FALSE(installed.isCurrent()) << "written";
  EXPECT_FALSE(installed.read().isInstalled("a"));

  writeFile(apps / "a.desktop", entry(program.string()));
  EXPECT_TRUE(installed.read().isInstalled("a"));
  // A rename has two effects, one ID that goes and one that comes, and both must be in the index
  // after a single reading. The second read below has nothing left to take in.
  fs::rename(apps / "a.desktop", apps / "b.desktop");
  EXPECT_FALSE(installed.isCurrent()) << "renamed";
  EXPECT_FALSE(installed.read().isInstalled("a"));
  EXPECT_TRUE(installed.read().isInstalled("b"));

  fs::remove(apps / "b.desktop");
  EXPECT_FALSE(installed.isCurrent()) << "removed";
  EXPECT_FALSE(installed.read().isInstalled("b"));
  EXPECT_TRUE(installed.isCurrent());
}

TEST_F(InstalledApplicationsTest, SeesSubfoldersMadeAndRenamed) {
  const fs::path apps = root / "applications";
  fs::create_directories(apps);
  InstalledApplications installed = watch({apps});
  installed.read();
  fs::create_directory(apps / "sub");
  EXPECT_FALSE(installed.isCurrent()) << "a subfolder made";
  // This reading takes the new subfolder in and puts a watch on it. The entry written next is then
  // noticed in that folder rather than in apps.
  installed.read();
  writeFile(apps / "sub" / "x.desktop", entry(program.string()));
  EXPECT_FALSE(installed.isCurrent()) << "an entry in the new subfolder";
  EXPECT_TRUE(installed.read().isInstalled("sub-x"));
  // The entry file itself does not change, but its ID holds the folder's name, so sub-x must go
  // and other-x must come.
  fs::rename(apps / "sub", apps / "other");
  EXPECT_FALSE(installed.isCurrent()) << "the subfolder renamed";
  EXPECT_FALSE(installed.read().isInstalled("sub-x"));
  EXPECT_TRUE(installed.read().isInstalled("other-x"));
}

// While the folder is missing, the watch is on the nearest folder above it that exists and waits
// for one name there. After each new folder on the way a reading moves the watch further down.
TEST_F(InstalledApplicationsTest, SeesAFolderMadeLaterAndNothingElseOnItsWay) {
  const fs::path home = root / "home";
  const fs::path apps = home / ".local" / "share" / "applications";
  fs::create_directories(home);
  InstalledApplications installed = watch({apps});
  EXPECT_EQ(installed.read().size(), 0u);
  // A missing folder is a state like another: it gives an empty index that is current, not one to
  // be read again at each look.
  EXPECT_TRUE(installed.isCurrent());

  writeFile(home / "notes.txt", "x");
  fs::create_directory(home / "Documents");
  EXPECT_TRUE(installed.isCurrent()) << "a file and a folder in the home that are not the way";
  fs::create_directory(home / ".local");
  EXPECT_FALSE(installed.isCurrent()) << "the next folder on the way";
  installed.read();
  EXPECT_TRUE(installed.isCurrent());
  // A file in .local, where the next name awaited is "share". It shows that the watch is as
  // selective after it has moved down.
  writeFile(home / ".local" / "state", "x");
  EXPECT_TRUE(installed.isCurrent());
  fs::create_directory(home / ".local" / "share");
  EXPECT_FALSE(installed.isCurrent());
  installed.read();
  fs::create_directory(apps);
  EXPECT_FALSE(installed.isCurrent()) << "the folder itself";
  installed.read();
  writeFile(apps / "x.desktop", entry(program.string()));
  EXPECT_FALSE(installed.isCurrent()) << "an entry in it";
  EXPECT_TRUE(installed.read().isInstalled("x"));
}

TEST_F(InstalledApplicationsTest, SeesAFolderRenamedIntoPlaceRemovedAndMadeAgain) {
  // The folder above exists and apps does not, so the watch begins at root/data, waiting for
  // "applications".
  const fs::path apps = root / "data" / "applications";
  fs::create_directories(root / "data");
  InstalledApplications installed = watch({apps});
  installed.read();
  writeFile(root / "staged" / "x.desktop", entry(program.string()));
  // The staged folder lies in root, off the way to apps, so making it and its entry changes
  // nothing.
  EXPECT_TRUE(installed.isCurrent());
  // The folder arrives with its entry inside, and no event tells of that entry. The reading has to
  // list the new folder to find it.
  fs::rename(root / "staged", apps);
  EXPECT_FALSE(installed.isCurrent()) << "renamed into place with its entries";
  EXPECT_TRUE(installed.read().isInstalled("x"));

  fs::remove_all(apps);
  EXPECT_FALSE(installed.isCurrent()) << "removed";
  EXPECT_FALSE(installed.read().isInstalled("x"));
  // Makes the folder and the entry at once, before a watch on the new folder can exist, so the
  // entry must be found by listing too.
  writeFile(apps / "x.desktop", entry(program.string()));
  EXPECT_FALSE(installed.isCurrent()) << "made again";
  EXPECT_TRUE(installed.read().isInstalled("x"));
}

TEST_F(InstalledApplicationsTest, SeesFoldersItMayReadLater) {
  const WithoutPermissionOverrides withoutOverrides;
  if (!isModeEnforced(root / "probe")) GTEST_SKIP() << "file modes do not stop this process";
  const fs::path apps = root / "applications";
  const fs::path closed = root / "closed" / "applications";
  writeFile(apps / "sub" / "x.desktop", entry(program.string()));
  // The subfolder is closed from the start, while its parent can be read and watched. The other
  // folder closed below is an applications folder itself.
  fs::permissions(apps / "sub", fs::perms::none);
  writeFile(closed / "y.desktop", entry(program.string()));
  fs::permissions(closed, fs::perms::none);
  InstalledApplications installed = watch({apps, closed});
  EXPECT_FALSE(installed.read().isInstalled("sub-x"));
  EXPECT_FALSE(installed.read().isInstalled("y"));
  // What could not be read for lack of permission does not leave the index stale, or each look
  // would read again in vain until somebody changed the mode.
  EXPECT_TRUE(installed.isCurrent());

  // A change of mode adds, removes and writes no file, so it must be noticed as a change of the
  // folder's attributes.
  fs::permissions(apps / "sub", fs::perms(0755));
  EXPECT_FALSE(installed.isCurrent()) << "a subfolder made readable";
  EXPECT_TRUE(installed.read().isInstalled("sub-x"));
  fs::permissions(closed, fs::perms(0755));
  EXPECT_FALSE(installed.isCurrent()) << "an applications folder made readable";
  EXPECT_TRUE(installed.read().isInstalled("y"));
}

TEST_F(InstalledApplicationsTest, LostEventsMakeTheIndexStale) {
  // Stays 0 if the setting cannot be read, and the test is then skipped.
  long queueSize = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueSize;
  if (queueSize <= 0 || queueSize > 100'000) {
    GTEST_SKIP() << "an inotify queue of " << queueSize << " events is too long to fill here";
  }
  const fs::path apps = root / "applications";
  fs::create_directories(apps);
  InstalledApplications installed = watch({apps});
  installed.read();
  // Each file that is no entry makes two events (made, then closed after writing): enough of them
  // fill the queue.
  for (long i = 0; i <= queueSize / 2; ++i) {
    const int fd = open((apps / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  EXPECT_FALSE(installed.isCurrent());
  installed.read();
  EXPECT_TRUE(installed.isCurrent());
  // The first reading and the one after the overflow. Since nobody knows which events were lost,
  // the index cannot be changed in place.
  EXPECT_EQ(installed.readFigures().wholeReadings, 2u) << "lost events cost a whole reading";
}

// Each change to an entry costs the reading of its ID's files up to the one that decides it, not
// a reading of the folders: the index changes in place.
TEST_F(InstalledApplicationsTest, AChangedEntryCostsTheReadingOfItsIdsFilesAlone) {
  const fs::path other = makeProgram(bin / "other");
  const fs::path data = root / "data";
  const fs::path system = root / "system";
  // A hundred IDs, so that a reading of the folders would stand out clearly from the one or two
  // reads expected of each step.
  for (int i = 0; i < 100; ++i) {
    writeFile(system / ("app" + std::to_string(i) + ".desktop"), entry(program.string()));
  }
  writeFile(data / "app0.desktop", entry(other.string()));
  InstalledApplications installed = watch({data, system});
  EXPECT_TRUE(installed.read().doesLaunch("app0", runs(other)));
  // There are 101 files. The system's app0 is not opened, because the data's file has already
  // decided that ID.
  EXPECT_EQ(installed.readFigures().entryReads, 100u) << "each ID's first entry";

  const struct {
    const char* name;
    std::function<void()> change;
    // How many entry files may be opened for the step. A broken override costs 2, itself and the
    // system's file that decides instead. Removing it costs 1, the system's file, and removing the
    // last file of an ID leaves none to open.
    std::size_t reads;
    std::function<bool(const DesktopIndex&)> isSeen;
  } kSteps[] = {
      {"an entry rewritten", [&] { writeFile(system / "app7.desktop", entry(other.string())); }, 1,
       [&](const DesktopIndex& index) { return index.doesLaunch("app7", runs(other)); }},
      {"an override made no entry: the next file decides",
       [&] { writeFile(data / "app0.desktop", "[Desktop Entry]\nExec\n"); }, 2,
       [&](const DesktopIndex& index) { return index.doesLaunch("app0", runs(program)); }},
      {"the override removed", [&] { fs::remove(data / "app0.desktop"); }, 1,
       [&](const DesktopIndex& index) {
         // The ID still has its file in system, so removing the override must not remove the ID.
         return index.doesLaunch("app0", runs(program)) && index.hasEntryFile("app0");
       }},
      {"an override that hides an ID",
       [&] { writeFile(data / "app1.desktop", entry(program.string(), "Hidden=true\n")); }, 1,
       [&](const DesktopIndex& index) { return !index.isInstalled("app1"); }},
      {"a new ID", [&] { writeFile(data / "new.desktop", entry(other.string())); }, 1,
       [&](const DesktopIndex& index) { return index.doesLaunch("new", runs(other)); }},
      {"an ID's last file removed", [&] { fs::remove(system / "app9.desktop"); }, 0,
       [&](const DesktopIndex& index) { return !index.hasEntryFile("app9"); }},
  };
  // The steps build on each other: the override that the third one removes was broken by the
  // second. They cannot be put in another order or run alone.
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    // The figures add up over the object's life, so each step is measured as a difference.
    const DesktopFigures before = installed.readFigures();
    step.change();
    EXPECT_FALSE(installed.isCurrent());
    EXPECT_TRUE(step.isSeen(installed.read()));
    const DesktopFigures after = installed.readFigures();
    EXPECT_EQ(after.entryReads - before.entryReads, step.reads);
    EXPECT_EQ(after.wholeReadings, 1u);
    EXPECT_TRUE(installed.isCurrent());
  }
  // 100 IDs at first, less app1 and app9, plus new, makes 99. The size counts installed IDs, so
  // the hidden one is not in it though it has files.
  EXPECT_EQ(installed.read().size(), 99u) << "app1 hidden, app9 removed, new added";
}

// Nothing but an entry file or a folder on the way counts: none of these makes a reading.
TEST_F(InstalledApplicationsTest, AChangeElsewhereCostsNothing) {
  const fs::path apps = root / "applications";
  writeFile(apps / "a.desktop", entry(program.string()));
  fs::create_directories(root / "elsewhere");
  InstalledApplications installed = watch({apps});
  installed.read();
  const DesktopFigures before = installed.readFigures();
  writeFile(apps / "mimeinfo.cache", "[MIME Cache]\n");
  writeFile(apps / "a.desktop.dpkg-tmp", entry(program.string()));
  // A symlink to a folder is not read as a folder, so its arrival is no new subfolder and must not
  // start a reading.
  fs::create_directory_symlink("/", apps / "root");
  fs::create_directory_symlink(root / "elsewhere", apps / "elsewhere");
  // Written behind a link that lies in apps. If the link had been followed, this would be a new
  // entry with the ID elsewhere-b.
  writeFile(root / "elsewhere" / "b.desktop", entry(program.string()));
  fs::permissions(apps / "mimeinfo.cache", fs::perms(0600));
  fs::remove(apps / "mimeinfo.cache");
  EXPECT_TRUE(installed.isCurrent());
  EXPECT_FALSE(installed.read().hasEntryFile("elsewhere-b"));
  const DesktopFigures after = installed.readFigures();
  EXPECT_EQ(after.entryReads, before.entryReads);
  EXPECT_EQ(after.wholeReadings, 1u);
  // Just apps is watched. A second watch would mean that one of the links had been followed.
  EXPECT_EQ(after.folders.watches, 1u);
}

// A subfolder made costs its own reading, one removed or renamed none of the others.
TEST_F(InstalledApplicationsTest, ASubfolderCostsItsOwnReading) {
  const fs::path apps = root / "applications";
  // Twenty entries beside the subfolder. Reading any of them again would show up in the counts of
  // the steps.
  for (int i = 0; i < 20; ++i) {
    writeFile(apps / ("app" + std::to_string(i) + ".desktop"), entry(program.string()));
  }
  InstalledApplications installed = watch({apps});
  installed.read();
  writeFile(root / "staged" / "x.desktop", entry(program.string()));
  writeFile(root / "staged" / "y.desktop", entry(program.string()));
  writeFile(root / "staged" / "deeper" / "z.desktop", entry(program.string()));
  const struct {
    const char* name;
    std::function<void()> change;
    // Entries opened for the step. The rename costs 3 again although no file changed, since the
    // IDs are new. Removals open nothing.
    std::size_t reads;
    // The IDs that the subfolder gives after the step. The checks on size and folders are worked
    // out from their number.
    std::vector<std::string> ids;
  } kSteps[] = {
      {"a folder renamed into place",
       [&] { fs::rename(root / "staged", apps / "sub"); },
       3,
       {"sub-x", "sub-y", "sub-deeper-z"}},
      {"renamed",
       [&] { fs::rename(apps / "sub", apps / "other"); },
       3,
       {"other-x", "other-y", "other-deeper-z"}},
      {"its subfolder removed",
       [&] { fs::remove_all(apps / "other" / "deeper"); },
       0,
       {"other-x", "other-y"}},
      {"removed", [&] { fs::remove_all(apps / "other"); }, 0, {}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    const DesktopFigures before = installed.readFigures();
    step.change();
    // The figures after the step must be taken after this read, as the events are turned into
    // readings here.
    const DesktopIndex& index = installed.read();
    const DesktopFigures after = installed.readFigures();
    EXPECT_EQ(after.entryReads - before.entryReads, step.reads);
    EXPECT_EQ(after.wholeReadings, 1u);
    EXPECT_EQ(index.size(), 20 + step.ids.size());
    for (const std::string& id : step.ids) EXPECT_TRUE(index.isInstalled(id)) << id;
    // A removed or renamed folder must not leave its watch behind, nor a new one be without.
    EXPECT_EQ(after.folders.folders, after.folders.watches);
    // Works out the folders from the IDs: with three there are apps, the subfolder and its
    // "deeper", 1 + 4 / 2 = 3. With two it is 1 + 3 / 2 = 2 in whole numbers, and with none 1 + 1
    // / 2 = 1.
    EXPECT_EQ(after.folders.folders, 1 + (step.ids.size() + 1) / 2);
  }
}

// Descriptors run out: with none left, neither the watch nor the folder can be opened; with one,
// the watch is made but the folder cannot be read. Either way the next look reads again, though
// nothing changed.
TEST_F(InstalledApplicationsTest, ReadsAgainAfterAReadingCutShort) {
#ifdef AIM_SANITIZE_UNDEFINED
  GTEST_SKIP() << "UBSan tests memory through a pipe, which the lowered descriptor limit denies";
#endif
  const fs::path apps = root / "applications";
  writeFile(apps / "x.desktop", entry(program.string()));
  const struct {
    const char* name;
    // Added to the lowest free descriptor to get the limit, so it is the number of descriptors
    // that the reading can still open.
    int descriptorsLeft;
  } kCases[] = {{"no watch", 0}, {"a watch", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, and before the free descriptor is looked up, so that a descriptor
    // it might hold would already be counted.
    InstalledApplications installed = watch({apps});
    // open gives the lowest free number, so all the numbers below it are taken. Closing it again
    // makes it the next one to be given out.
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // The limit is one more than the highest number allowed. If 5 is the lowest free one, a limit
    // of 5 leaves none and a limit of 6 leaves just 5. Only the soft limit is lowered, so it may
    // be raised again.
    limit.rlim_cur = rlim_t(lowestFree + c.descriptorsLeft);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Keeps the answer in a variable so that the limit can be restored before anything is checked.
    // Reporting a failure may itself need a descriptor.
    const bool wasInstalled = installed.read().isInstalled("x");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(wasInstalled);
    // Unlike a folder closed by its mode, this failure can pass without any change to the files,
    // so no event would announce it. The index has to stay stale by itself.
    EXPECT_FALSE(installed.isCurrent());
    // The same object recovers with the limit restored, and the next check shows that it then
    // settles instead of reading again at each look.
    EXPECT_TRUE(installed.read().isInstalled("x"));
    EXPECT_TRUE(installed.isCurrent());
  }
}

}  // namespace
}  // namespace aim::naming
