// Checked walks of paths that a recording process points at: they find what realpath() finds,
// and never look a name up on a file system that a process or the network serves, which a mount
// table of the test's own making plays here (the temporary folder's mount taken for a FUSE one).
#include "audio/naming/checked_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace aim::naming {
namespace {

namespace fs = std::filesystem;

// A temporary folder, removed when dropped. Threading: one thread.
class Folder {
 public:
  explicit Folder(const fs::path& parent = fs::temp_directory_path()) {
    // The process ID keeps apart the folders of test processes that run at the same time, and the
    // counter those of one process: in process 4711 the first two end in 4711-0 and 4711-1.
    path = parent / ("aim-walk-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  // A copy would remove the folder in its own destructor while the original still uses it.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  fs::path path;

 private:
  static inline int counter = 0;
};

std::string writeFile(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anyone opens the file.
  std::ofstream(path) << text;
  return path.string();
}

// Returns this system's mount table with the mount that holds path given another type.
MountTable readTableServing(const fs::path& path, const std::string& type, const Folder& scratch) {
  // O_PATH gives a descriptor that names the file without opening it for reading, which is enough
  // to ask for its mount.
  const FileDescriptor fd(open(path.c_str(), O_PATH | O_CLOEXEC));
  const std::optional<int> mount = readMountId(fd.get());
  EXPECT_TRUE(mount.has_value());
  std::ifstream real("/proc/self/mountinfo");
  std::ostringstream changed;
  for (std::string line; std::getline(real, line);) {
    const std::size_t separator = line.find(" - ");
    // A mountinfo line starts with the mount's ID. The space after it keeps ID 3 from matching the
    // line of mount 30.
    if (mount.has_value() && line.starts_with(std::to_string(*mount) + " ") &&
        separator != std::string::npos) {
      // In "22 1 8:1 / / rw - ext4 /dev/vda rw" the type starts three characters past the
      // separator's start and ends at the next space. Only "ext4" is replaced, so the table
      // differs from the real one in nothing but this type.
      const std::size_t typeEnd = line.find(' ', separator + 3);
      line = line.substr(0, separator + 3) + type + line.substr(typeEnd);
    }
    changed << line << '\n';
  }
  return MountTable::read(writeFile(scratch.path / "mountinfo", changed.str()));
}

TEST(MountTable, KnowsWhichFileSystemsAProcessOrTheNetworkServes) {
  Folder folder;
  const std::string table = writeFile(
      folder.path / "mountinfo",
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 22 0:40 / /home/u/remote rw,nosuid shared:5 - fuse.sshfs host:/ rw,user_id=1000\n"
      "31 22 0:41 / /srv/share rw - nfs4 server:/export rw\n"
      "32 22 0:42 / /tmp rw,nosuid shared:6 master:2 - tmpfs tmpfs rw\n"
      "33 22 0:43 / /media/usb rw - fuseblk /dev/sdb1 rw\n"
      "34 22 0:44 / /net rw - autofs systemd-1 rw\n"
      "35 22 0:45 / /mnt/win rw - cifs //host/c rw\n"
      "no separator here\n");
  const MountTable mounts = MountTable::read(table);
  // Mount 31 has no optional field before the dash and mount 32 has two, so the type stands in no
  // fixed column. ID 99 is in no line: an unknown mount is not local.
  for (const auto& [id, isLocal] : {std::pair(22, true),
                                    {30, false},
                                    {31, false},
                                    {32, true},
                                    {33, false},
                                    {34, false},
                                    {35, false},
                                    {99, false}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mounts.isLocal(id), isLocal);
  }
  EXPECT_FALSE(MountTable::read((folder.path / "missing").string()).isLocal(22))
      << "no table: nothing known to be local";
}

TEST(CheckedPath, FindsWhatRealpathFinds) {
  Folder folder;
  // The temporary folder may itself be reached through a link. From its canonical path, the walks
  // below meet only the links made here.
  const fs::path base = fs::canonical(folder.path);
  fs::create_directories(base / "a/b");
  writeFile(base / "a/b/main.py", "");
  fs::create_symlink("a/b", base / "relative");
  fs::create_symlink(base / "a", base / "absolute");
  // A link's text is resolved from the folder that holds the link: from a/b, ".." gives a, then
  // b/main.py gives a/b/main.py.
  fs::create_symlink("../b/main.py", base / "a/b/up");
  fs::create_symlink("loop", base / "loop");
  fs::create_symlink("nowhere", base / "dangling");
  const MountTable mounts = MountTable::read("/proc/self/mountinfo");
  const struct {
    const char* name;
    std::string path;
    bool isFound;
  } kCases[] = {
      {"a plain path", base / "a/b/main.py", true},
      {"dots and repeated slashes", base.string() + "//a/./b/../b/main.py", true},
      {"a relative symlink", base / "relative/main.py", true},
      {"an absolute symlink", base / "absolute/b/main.py", true},
      {"a symlink going up", base / "a/b/up", true},
      {"a symlink to itself", base / "loop", false},
      {"a dangling symlink", base / "dangling", false},
      {"a file taken for a folder", base / "a/b/main.py/x", false},
      {"a relative path", "a/b/main.py", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<CheckedFile> found = openCheckedPath(mounts, c.path);
    // ASSERT leaves the test on a mismatch, so an empty result is not dereferenced below.
    ASSERT_EQ(found.has_value(), c.isFound);
    // canonical() throws for a path that does not exist, so the cases without a result stop here.
    if (!c.isFound) continue;
    EXPECT_EQ(found->realPath, fs::canonical(c.path).string());
    EXPECT_TRUE(found->fd.isOpen());
  }
  // The root has no name to look up, and its real path keeps its slash.
  EXPECT_EQ(openCheckedPath(mounts, "/")->realPath, "/");
}

TEST(CheckedPath, LooksNothingUpOnAServedFileSystem) {
  Folder folder;
  Folder scratch(fs::temp_directory_path());
  fs::create_directories(folder.path / "app");
  writeFile(folder.path / "app/main.py", "");
  const MountTable local = MountTable::read("/proc/self/mountinfo");
  const MountTable served = readTableServing(folder.path, "fuse.test", scratch);
  const std::string script = fs::canonical(folder.path / "app/main.py").string();
  // The control: the two tables differ in one mount's type alone, so the refusal below comes from
  // that type and not from a missing file.
  EXPECT_TRUE(openCheckedPath(local, script).has_value());
  EXPECT_FALSE(openCheckedPath(served, script).has_value());
  const FileDescriptor root(open("/", O_PATH | O_CLOEXEC));
  // relative_path() drops the leading slash, "/tmp/x" becoming "tmp/x", so that the name is looked
  // up from the root descriptor given.
  EXPECT_FALSE(openLocalAt(served, root.get(), fs::path(script).relative_path()).isOpen())
      << "a name that reaches a served mount is not opened";
}

TEST(CheckedPath, ReopensAFoundFileForReading) {
  Folder folder;
  const std::string path = writeFile(folder.path / "info", "[Application]\n");
  const std::optional<CheckedFile> found =
      openCheckedPath(MountTable::read("/proc/self/mountinfo"), fs::canonical(path).string());
  ASSERT_TRUE(found.has_value());
  const FileDescriptor file = reopenForReading(found->fd.get());
  ASSERT_TRUE(file.isOpen());
  // Zeroed and longer than the text, so the bytes read are followed by the NUL that EXPECT_STREQ
  // needs.
  char text[32] = {};
  EXPECT_EQ(read(file.get(), text, sizeof text), 14);
  EXPECT_STREQ(text, "[Application]\n");
}

// Programs of the system: only root may change them or any folder above them.
TEST(CheckedPath, TellsAProgramOnlyRootMayChange) {
  // This has to come before the first folder in /run, whose creation throws for a user who may not
  // write there.
  if (geteuid() != 0) GTEST_SKIP() << "files of root's and of another user's are made as root";
  const MountTable mounts = MountTable::read("/proc/self/mountinfo");
  // /run is root's alone on Debian; /tmp is everyone's.
  Folder system("/run");
  Folder shared;
  const std::string program = writeFile(system.path / "program", "");
  const std::string copy = writeFile(shared.path / "program", "");
  fs::create_directories(system.path / "open");
  const std::string inOpenFolder = writeFile(system.path / "open/program", "");
  // chmod() sets the mode whatever the umask is. The program inside stays root's own, so this case
  // fails for its folder alone.
  chmod((system.path / "open").c_str(), 0777);
  const std::string others = writeFile(system.path / "others", "");
  // Checked, since a chown() that failed would leave the file root's and the case would test
  // nothing of ownership.
  ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  const std::string groupWritable = writeFile(system.path / "group", "");
  chmod(groupWritable.c_str(), 0664);
  // The link leads to the program that passes under its own name, so its refusal is due to the
  // link.
  fs::create_symlink(program, system.path / "link");
  const struct {
    const char* name;
    std::string path;
    bool isRootOnly;
  } kCases[] = {
      {"a root-only file in root-only folders", program, true},
      {"a copy in a folder everyone may write", copy, false},
      {"in a folder others may write", inOpenFolder, false},
      {"another user's file", others, false},
      {"a file its group may write", groupWritable, false},
      {"a symlink", (system.path / "link").string(), false},
      {"a file that is not there", (system.path / "missing").string(), false},
      {"a relative path", "run/program", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRootOnlyWritable(mounts, c.path), c.isRootOnly);
  }
  Folder scratch;
  // The same program passed above with the real table; only the type of the mount holding /run has
  // changed.
  EXPECT_FALSE(isRootOnlyWritable(readTableServing("/run", "nfs4", scratch), program))
      << "on a served file system: not looked at";
}

}  // namespace
}  // namespace aim::naming
