// The monitor program with installed applications as a desktop has them: entries that GLib loads
// and a reader of the Desktop Entry Specification alone would refuse, and applications folders
// that would cost a reader of every folder its time and the user's inotify watches.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/naming/desktop_folders.h"
#include "e2e/monitor_session.h"
#include "support/inotify_watches.h"
#include "support/units.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::countInotifyWatches;
using testing::kChangeTimeout;
using testing::kEmptyReport;
using testing::kFirstLineTimeout;
using testing::kReadyTimeout;
using testing::MonitorSession;
using testing::Recorder;
using testing::recorderWithId;

// A bare program is found on the system's own folders, whatever PATH the tests run with.
const std::string kSearchPath = "PATH=/usr/bin:/bin";

class InstalledTest : public testing::ServerSessionTest {
 protected:
  // The data folder of XDG_DATA_DIRS that the harness gives its clients, and the user's
  // applications folder under its HOME.
  std::string readDataFolder() const { return server.runtimeDirectory() + "/share"; }
  std::string readUserFolder() const {
    return server.runtimeDirectory() + "/.local/share/applications";
  }

  // Starts a recorder that declares id, returns the one name the monitor's next line gives, and
  // ends it.
  std::string readName(ChildProcess& monitor, const std::string& id) {
    Recorder recorder = server.startRecorder(recorderWithId(id));
    if (recorder.waitUntilReady(kReadyTimeout) < 0) {
      ADD_FAILURE() << "the recorder did not start: " << recorder.readLastLine();
      return {};
    }
    std::string line;
    if (!monitor.readLine(line, kChangeTimeout)) {
      ADD_FAILURE() << "no line for the recorder";
      return {};
    }
    const nlohmann::json inputs = nlohmann::json::parse(line, nullptr, false)["inputs"];
    recorder.process().stop();
    MonitorSession::expectNextLine(monitor, kEmptyReport);
    if (!inputs.is_array() || inputs.size() != 1) {
      ADD_FAILURE() << "not one name: " << line;
      return {};
    }
    return inputs[0].get<std::string>();
  }
};

std::string readRecorderName() {
  return std::filesystem::path(testing::readRecorderPath(false)).filename().string();
}

// Each of these entries is an application GLib loads, which launches another program: a recorder
// that declares its ID is named by its own executable, as for any other installed application.
// An ID no entry has names the recorder that declares it.
TEST_P(InstalledTest, TakesNoIdOfAnEntryGLibLoads) {
  const std::string data = readDataFolder();
  ASSERT_TRUE(
      testing::installEntry(data, "org.example.Under", {"Exec=/usr/bin/true", "X-Foo_Bar=1"}));
  ASSERT_TRUE(testing::installEntry(data, "org.example.Twice",
                                    {"Exec=/usr/bin/true", "[X-Other]", "A=1", "[Desktop Entry]"}));
  ASSERT_TRUE(testing::installEntry(data, "org.example.Quoted", {"Exec=sh -c 'exec true'"}));
  ASSERT_TRUE(testing::installEntry(data, "org.example.Escaped", {"Exec=/usr/bin/tr\\ue"}));
  ChildProcess monitor = session.startMonitor({.extraEnvironment = {kSearchPath}});
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  for (const char* id :
       {"org.example.Under", "org.example.Twice", "org.example.Quoted", "org.example.Escaped"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(readName(monitor, id), readRecorderName());
  }
  EXPECT_EQ(readName(monitor, "org.example.Free"), "org.example.Free");
  MonitorSession::expectEndsAtOnce(monitor);
}

// Links to / and /usr among the user's entries, and more subfolders than are read: the monitor
// names recorders as it would without them, sees an entry installed meanwhile, and holds a
// watch for each folder it reads (a reader of every folder held tens of thousands).
TEST_P(InstalledTest, ReadsNoFolderThroughALinkAndHoldsAWatchPerFolderRead) {
  const std::string user = readUserFolder();
  std::filesystem::create_directories(user);
  std::filesystem::create_directory_symlink("/", user + "/root");
  std::filesystem::create_directory_symlink("/usr", user + "/usr");
  const std::size_t subfolders = naming::kMostFolders + 10;
  for (std::size_t i = 0; i < subfolders; ++i) {
    std::filesystem::create_directory(user + "/folder" + std::to_string(i));
  }
  ChildProcess monitor = session.startMonitor({.extraEnvironment = {kSearchPath}});
  MonitorSession::expectNextLine(monitor, kEmptyReport, kFirstLineTimeout);
  EXPECT_EQ(readName(monitor, "org.example.Late"), "org.example.Late");
  ASSERT_TRUE(testing::installEntry(readDataFolder(), "org.example.Late", {"Exec=/usr/bin/true"}));
  EXPECT_EQ(readName(monitor, "org.example.Late"), readRecorderName())
      << "an entry installed while the monitor runs counts from the next recorder on";
  // The user's folder and its subfolders read, the system's data folder, and what the monitor
  // watches of its sound server's sockets (a few).
  const int watches = countInotifyWatches(monitor.pid());
  EXPECT_GE(watches, int(naming::kMostFolders) + 2);
  EXPECT_LE(watches, int(naming::kMostFolders) + 8);
  MonitorSession::expectEndsAtOnce(monitor);
}

INSTANTIATE_TEST_SUITE_P(Servers, InstalledTest,
                         ::testing::ValuesIn(testing::listSetups({testing::ServerKind::pulseAudio,
                                                                  testing::ServerKind::pipeWire})),
                         [](const auto& info) { return testing::nameOf(info.param); });

}  // namespace
}  // namespace aim
