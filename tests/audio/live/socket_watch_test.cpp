// The watch that tells when a server's socket appears, against real directories in a temporary
// folder (no server).
#include "audio/live/socket_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace aim::live {
namespace {

namespace fs = std::filesystem;

// Runs a SocketWatch against real files: each test makes a folder of its own, watches a socket
// path in it, changes the folder as a server would, and checks whether readEvents reports the
// socket. Where changes and reads are interleaved, their order matters, because a read takes all
// pending events and lets the watch follow directories that came or went. The descriptor is polled
// with no timeout, so a check sees what is pending now and never waits.
bool isReadable(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// A temporary folder with helpers to make what a server makes in it.
class SocketWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "aim-socket-watch-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // root is taken from the string only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // Closing a bound unix socket leaves its file behind; removing the folder takes care of that.
    for (const int fd : sockets) close(fd);
    fs::remove_all(root);
  }

  // Binds a unix socket at path, as a server does.
  void bindSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Recorded before bind is tried, so that TearDown closes the descriptor even if a later check
    // ends this helper early.
    sockets.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating zero: a sun_path of 108 bytes
    // holds a path of at most 107.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    // bind alone creates the file. Nothing listens or connects, since the watch is only about the
    // file's appearance.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }

  fs::path root;
  std::vector<int> sockets;
};

// inotify queues an event before the call that causes it returns, so each check can read at once.
TEST_F(SocketWatchTest, ReportsTheSocketBeingMadeInItsDirectory) {
  fs::create_directory(root / "pulse");
  SocketWatch watch((root / "pulse" / "native").string());
  ASSERT_TRUE(watch.isWatching());
  EXPECT_FALSE(watch.readEvents()) << "nothing happened yet";

  bindSocket(root / "pulse" / "native");
  EXPECT_TRUE(isReadable(watch.readFd())) << "the main loop polls this descriptor";
  EXPECT_TRUE(watch.readEvents());
  EXPECT_FALSE(isReadable(watch.readFd())) << "every pending event was read";
}

TEST_F(SocketWatchTest, IgnoresOtherFilesInTheDirectory) {
  fs::create_directory(root / "pulse");
  SocketWatch watch((root / "pulse" / "native").string());
  ASSERT_TRUE(watch.isWatching());
  bindSocket(root / "pulse" / "other");
  // A name that merely begins with the socket's must not match.
  fs::create_directory(root / "pulse" / "native.d");
  // The events do wake a poll, although none concerns the socket. It is readEvents that sorts them
  // out, so a readable descriptor alone does not mean that a server is there.
  EXPECT_TRUE(isReadable(watch.readFd()));
  EXPECT_FALSE(watch.readEvents());
}

TEST_F(SocketWatchTest, ReportsASocketRenamedIntoPlace) {
  fs::create_directory(root / "pulse");
  // Bound before the watch exists, so the rename is the only event. inotify reports it as a move
  // into the directory, not as a creation.
  bindSocket(root / "pulse" / "native.new");
  SocketWatch watch((root / "pulse" / "native").string());
  ASSERT_TRUE(watch.isWatching());
  fs::rename(root / "pulse" / "native.new", root / "pulse" / "native");
  EXPECT_TRUE(watch.readEvents());
}

TEST_F(SocketWatchTest, ReportsTheSocketGettingItsModeWhenItAlreadyExisted) {
  fs::create_directory(root / "pulse");
  bindSocket(root / "pulse" / "native");
  SocketWatch watch((root / "pulse" / "native").string());
  ASSERT_TRUE(watch.isWatching());
  EXPECT_FALSE(watch.readEvents()) << "a socket that was already there is no news";
  // A change of mode arrives as an attribute event. It counts as news because a server may set the
  // mode only after bind, and clients may be refused until then.
  fs::permissions(root / "pulse" / "native", fs::perms::all);
  EXPECT_TRUE(watch.readEvents());
}

TEST_F(SocketWatchTest, MovesDownAsTheDirectoriesOnTheWayAppear) {
  // Neither a nor b exists yet, so the watch has to begin at root, the nearest directory that
  // does.
  const fs::path socketPath = root / "a" / "b" / "native";
  SocketWatch watch(socketPath.string());
  ASSERT_TRUE(watch.isWatching());

  fs::create_directory(root / "unrelated");
  EXPECT_FALSE(watch.readEvents());
  fs::create_directory(root / "a");
  EXPECT_FALSE(watch.readEvents());
  fs::create_directory(root / "a" / "b");
  EXPECT_FALSE(watch.readEvents());
  bindSocket(socketPath);
  EXPECT_TRUE(watch.readEvents()) << "the watch followed the directories down";
}

TEST_F(SocketWatchTest, FindsASocketMadeBeforeItsDirectoryWasWatched) {
  const fs::path socketPath = root / "a" / "b" / "native";
  SocketWatch watch(socketPath.string());
  ASSERT_TRUE(watch.isWatching());
  // All of it happens before the watch reads the first event, as when a server starts at once.
  fs::create_directories(root / "a" / "b");
  bindSocket(socketPath);
  // Only the creation of a could be queued, as root was the only directory watched. Nothing
  // announces b or the socket, so the watch must look at the path itself while moving down, or it
  // would wait for an event that has already passed.
  EXPECT_TRUE(watch.readEvents());
}

TEST_F(SocketWatchTest, MovesBackUpWhenTheDirectoryGoesAway) {
  fs::create_directory(root / "pulse");
  const fs::path socketPath = root / "pulse" / "native";
  SocketWatch watch(socketPath.string());
  ASSERT_TRUE(watch.isWatching());

  fs::remove(root / "pulse");
  EXPECT_FALSE(watch.readEvents());
  EXPECT_TRUE(watch.isWatching()) << "the parent is watched instead";
  fs::create_directory(root / "pulse");
  // The directory is back but still empty. This read reports nothing, yet it has to move the watch
  // down again for the bind below to be noticed.
  EXPECT_FALSE(watch.readEvents());
  bindSocket(socketPath);
  EXPECT_TRUE(watch.readEvents());
}

TEST_F(SocketWatchTest, FollowsTheDirectoryPathNotTheDirectoryMovedAway) {
  fs::create_directory(root / "pulse");
  const fs::path socketPath = root / "pulse" / "native";
  SocketWatch watch(socketPath.string());
  ASSERT_TRUE(watch.isWatching());

  // An inotify watch stays with the directory itself, not its name, so after this rename it would
  // go on watching root/old. The next read must notice the move and turn to the new directory at
  // the old path.
  fs::rename(root / "pulse", root / "old");
  fs::create_directory(root / "pulse");
  EXPECT_FALSE(watch.readEvents());
  bindSocket(root / "old" / "native");
  EXPECT_FALSE(watch.readEvents()) << "the old directory is no longer the socket's";
  bindSocket(socketPath);
  EXPECT_TRUE(watch.readEvents());
}

}  // namespace
}  // namespace aim::live
