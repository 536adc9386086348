// The examples in examples/, run as a user runs them against a private server with a recorder:
// what each prints as the recorder starts and stops, and that the monitor they start ends
// with status 0 when they do.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/monitor_session.h"
#include "support/units.h"

namespace aim {
namespace {

using testing::ChildProcess;
using testing::kChangeTimeout;
using testing::kExitTimeout;
using testing::MonitorSession;
using testing::recorderWithId;
using testing::ServerKind;
using testing::SoundServer;

constexpr char kRecorderId[] = "org.example.Call";

struct ExampleCase {
  const char* name;
  const char* interpreter;
  const char* file;  // in examples/
  // What the example prints while nothing records, then while the recorder records.
  std::string idle;
  std::string recording;
  // The lines of the recorder's desktop entry, installed under HOME first with an Exec line that
  // launches the recorder; none when empty.
  std::vector<std::string> entry;
  // What the recorder's client declares; none: the ID alone.
  std::vector<testing::Property> claims;
  // Files written under HOME first, by their paths there.
  std::vector<std::pair<std::string, std::string>> files;
};

const ExampleCase kCases[] = {
    {"PythonParent", "python3", "parent.py", "recording now: []",
     "recording now: ['org.example.Call']"},
    {"NodeParent", "node", "parent.js", "recording now: []",
     "recording now: [ 'org.example.Call' ]"},
    {"StatusBar", "python3", "status_bar.py",
     R"({"text": "", "tooltip": "Nothing is recording audio", "class": "idle", )"
     R"("applications": []})",
     R"({"text": "\ud83c\udfa4", "tooltip": "Recording audio:\norg.example.Call", )"
     R"("class": "recording", "applications": [{"id": "org.example.Call", )"
     R"("name": "org.example.Call", "icon": ""}]})"},
    {"StatusBarWithAnEntry",
     "python3",
     "status_bar.py",
     R"({"text": "", "tooltip": "Nothing is recording audio", "class": "idle", )"
     R"("applications": []})",
     R"({"text": "\ud83c\udfa4", "tooltip": "Recording audio:\nExample Call", )"
     R"("class": "recording", "applications": [{"id": "org.example.Call", )"
     R"("name": "Example Call", "icon": "call-start"}]})",
     {"Name=Example Call", "Name[de]=Beispielanruf", "Icon=call-start"}},
    // A client that hides its process under an installed application's name is named as
    // unconfirmed, which no entry can name, though the client put one where a naive lookup of
    // that name would find it.
    {"StatusBarWithAnUnconfirmedName",
     "python3",
     "status_bar.py",
     R"({"text": "", "tooltip": "Nothing is recording audio", "class": "idle", )"
     R"("applications": []})",
     R"({"text": "\ud83c\udfa4", "tooltip": "Recording audio:\nunconfirmed/org.example.Call", )"
     R"("class": "recording", "applications": [{"id": "unconfirmed/org.example.Call", )"
     R"("name": "unconfirmed/org.example.Call", "icon": ""}]})",
     {"Name=Example Call"},
     {{"application.process.id", "1"}, {"application.process.binary", kRecorderId}},
     {{".local/share/applications/unconfirmed/org.example.Call.desktop",
       "[Desktop Entry]\nType=Application\nName=Impostor\nExec=true\n"}}},
};

void PrintTo(const ExampleCase& example, std::ostream* out) { *out << example.name; }

void expectLine(ChildProcess& example, const std::string& expected) {
  std::string line;
  ASSERT_TRUE(example.readLine(line, kChangeTimeout)) << "no line; expected " << expected;
  EXPECT_EQ(line, expected);
}

// Returns the children of every thread of a process.
std::vector<pid_t> readChildren(pid_t pid) {
  std::vector<pid_t> children;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream file(task.path() / "children");
    for (pid_t child; file >> child;) children.push_back(child);
  }
  return children;
}

class Example : public ::testing::TestWithParam<ExampleCase> {
 protected:
  void SetUp() override {
    // The monitor, orphaned when its parent (the example) ends, is reparented to this test,
    // which can then read its exit status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // As a user runs them: an output left unflushed must show here too.
    unsetenv("PYTHONUNBUFFERED");
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }

  SoundServer server{ServerKind::pulseAudio};
  MonitorSession session{server};
};

TEST_P(Example, PrintsTheRecorderAsItComesAndGoesAndItsMonitorEndsWithIt) {
  const ExampleCase& example = GetParam();
  if (!example.entry.empty()) {
    std::vector<std::string> lines = example.entry;
    lines.push_back(std::string("Exec=") + testing::readRecorderPath(false) + " %u");
    ASSERT_TRUE(
        testing::installEntry(server.runtimeDirectory() + "/.local/share", kRecorderId, lines));
  }
  for (const auto& [path, text] : example.files) {
    const std::filesystem::path file = server.runtimeDirectory() + "/" + path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  const std::string errorPath = server.runtimeDirectory() + "/example-stderr.log";
  ChildProcess process = server.startProgram(
      {example.interpreter, std::string(AIM_EXAMPLES_DIRECTORY "/") + example.file,
       AIM_MONITOR_PROGRAM},
      {.errorPath = errorPath});
  expectLine(process, example.idle);
  testing::RecorderOptions options = recorderWithId(kRecorderId);
  if (!example.claims.empty()) options.clientProperties = example.claims;
  auto recorder = session.startReadyRecorder(options);
  expectLine(process, example.recording);
  recorder.process().stop();
  expectLine(process, example.idle);

  const std::vector<pid_t> children = readChildren(process.pid());
  ASSERT_EQ(children.size(), 1u) << "the example should have started one monitor";
  const pid_t monitor = children.front();
  process.stop();
  EXPECT_EQ(testing::waitForAdoptedExit(monitor, kExitTimeout), 0)
      << "the monitor outlived the example, or did not end with status 0";
  EXPECT_EQ(testing::readFile(errorPath), "") << "the example or its monitor wrote to stderr";
}

INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aim
