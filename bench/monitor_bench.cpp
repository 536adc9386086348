// Measures the monitor program as its parent runs it, against private PulseAudio and PipeWire
// servers, and prints tables: how soon a line follows a recorder starting or stopping (next to
// the server's own event as `pactl subscribe` receives it, and a scripted pactl monitor), the
// wake-ups of its threads when idle, its resident and unique memory over many recorder cycles
// (next to `pactl subscribe`), and 50 recorders starting and stopping at once.
//
// Usage: monitor_bench [latency] [idle] [memory] [scale] [flood] [folders] [--runs=N] [--cycles=N]
//                      [--servers=pulseaudio,pipewire,pipewire-VERSION] [--without-peer]
//                      [--program=PATH] [--desktop-files=N] [--smaps=PATH]
// Without sections, all of them run. "pipewire" is the system's PipeWire; "pipewire-VERSION" the
// newer one that scripts/fetch_pipewire.sh unpacks where the system's is older (1.4.2 on Debian
// 12), with its own libpipewire, as its release runs it. --program measures another build of
// the monitor. --desktop-files installs that many applications (desktop entries that launch other
// programs) where the monitor finds them, so that naming each recorder reads them all. "folders"
// times recorders' lines (on PulseAudio) with hostile or unusual applications folders in place:
// links to / and /usr, entries of 255 kB, 10,000 subfolders, an entry rewritten before each
// recorder. --smaps copies the monitor's smaps after the memory section's last cycle to PATH,
// its server's kind appended. Nothing here asserts a time; it only prints figures.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_figures.h"
#include "support/inotify_watches.h"
#include "support/link_watch.h"
#include "support/report_line.h"
#include "support/sound_server.h"

namespace {

using aim::bench::MemoryFigures;
using aim::bench::readMemory;
using aim::testing::ChildProcess;
using aim::testing::countInotifyWatches;
using aim::testing::LinkWatch;
using aim::testing::Recorder;
using aim::testing::RecorderOptions;
using aim::testing::recorderWithId;
using aim::testing::RecordingChange;
using aim::testing::ServerKind;
using aim::testing::ServerSetup;
using aim::testing::SoundServer;
using std::chrono::milliseconds;

// Bounds that only keep a broken run from hanging; the figures are far below them.
constexpr milliseconds kLineTimeout{6000};
constexpr milliseconds kReadyTimeout{5000};
// How often a reader thread looks at its stop flag while no line comes.
constexpr milliseconds kReaderPoll{50};
// A stopped recorder's source takes up to about 10 ms to leave RUNNING; runs start on an idle
// source only after this.
constexpr milliseconds kSourceIdleWait{50};
// The monitor's refresh burst ends 2 s after a change: idle windows start past it.
constexpr milliseconds kBurstEnd{2500};
// The reconnect backoff reaches its 3 s cap after about 3.1 s without a server.
constexpr milliseconds kBackoffCap{4000};
constexpr std::chrono::seconds kIdleWindow{10};
// Long enough for a last attempt of the burst (2 s) and one poll (3 s) to have run.
constexpr milliseconds kFinalQuiet{3500};
constexpr int kScaleRecorders = 50;
// Nodes a flooding client keeps present, as a hostile client on a desktop might.
constexpr int kFloodNodes = 200;
// How often to look at what the PipeWire observer has seen.
constexpr milliseconds kObserverPoll{1};

std::int64_t readMonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

double toMilliseconds(std::int64_t nanoseconds) { return double(nanoseconds) / 1e6; }

struct StampedLine {
  std::int64_t at = 0;  // CLOCK_MONOTONIC ns when the line was read
  std::string text;
};

// Reads a child's output on a thread of its own and stamps every line the moment it is read,
// so that several children can be timed at once. Threading: the child is read only by this
// object's thread until the object is destroyed; the other members may be called from any
// thread.
class LineStamper {
 public:
  explicit LineStamper(ChildProcess& child) : child(child), reader([this] { readLines(); }) {}
  ~LineStamper() {
    isStopping = true;
    reader.join();
  }
  LineStamper(const LineStamper&) = delete;
  LineStamper& operator=(const LineStamper&) = delete;

  // Waits for a line that matches, consuming it and every line before it.
  std::optional<StampedLine> waitFor(const std::function<bool(const std::string&)>& matches,
                                     milliseconds timeout = kLineTimeout) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (!lines.empty()) {
        StampedLine line = std::move(lines.front());
        lines.pop_front();
        consumed.push_back(line);
        if (matches(line.text)) return line;
      }
      if (isEnded || arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (lines.empty()) return std::nullopt;
      }
    }
  }
  std::optional<StampedLine> waitForLine(const std::string& text,
                                         milliseconds timeout = kLineTimeout) {
    return waitFor([&](const std::string& line) { return line == text; }, timeout);
  }
  // Returns the lines consumed since the last call, and forgets them.
  std::vector<StampedLine> takeConsumed() {
    std::lock_guard lock(mutex);
    return std::exchange(consumed, {});
  }
  // Forgets every line read so far, consumed or not.
  void discardAll() {
    std::lock_guard lock(mutex);
    lines.clear();
    consumed.clear();
  }

 private:
  void readLines() {
    std::string line;
    while (!isStopping) {
      const auto start = std::chrono::steady_clock::now();
      if (child.readLine(line, kReaderPoll)) {
        const std::int64_t at = readMonotonicNanoseconds();
        std::lock_guard lock(mutex);
        lines.push_back({at, line});
        arrived.notify_all();
      } else if (std::chrono::steady_clock::now() - start < kReaderPoll / 2) {
        // End of output: readLine failed well before its timeout (which it rounds down to
        // whole milliseconds, so it may come a little early).
        std::lock_guard lock(mutex);
        isEnded = true;
        arrived.notify_all();
        return;
      }
    }
  }

  ChildProcess& child;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<StampedLine> lines;
  std::vector<StampedLine> consumed;
  bool isEnded = false;
  std::atomic<bool> isStopping{false};
  std::thread reader;
};

struct Options {
  std::vector<std::string> sections;
  std::vector<ServerSetup> servers = {{.kind = ServerKind::pulseAudio},
                                      {.kind = ServerKind::pipeWire}};
  int runs = 30;
  int cycles = 1000;
  bool hasPeer = true;

  bool hasSection(const std::string& name) const {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  }
};

// Returns the server's kind and, on PipeWire, the versions of its server and library.
std::string describe(const ServerSetup& setup) {
  std::ostringstream text;
  PrintTo(setup, &text);
  return text.str();
}

bool startServer(SoundServer& server) {
  std::string error;
  if (server.start(error)) return true;
  std::fprintf(stderr, "%s did not start: %s\n", describe(server.setup()).c_str(), error.c_str());
  return false;
}

// The program measured: this build's, unless --program names another.
std::string monitorProgram = AIM_MONITOR_PROGRAM;
// Applications installed for the monitor to read (--desktop-files).
int desktopFiles = 0;
// Where the memory section copies the monitor's /proc/PID/smaps after its last cycle, its
// server's kind appended (--smaps=PATH): the mappings that make up its figures.
std::string smapsPath;

// Writes one application's entry, as distributions ship them (names and comments in a few dozen
// languages), launching a program of its own; version tells two writings apart.
void writeApplication(const std::string& folder, int i, int version = 0) {
  static const char* const kLanguages[] = {"de", "fr", "es", "it", "ja", "pt_BR", "ru", "zh_CN",
                                           "nl", "pl", "sv", "tr", "uk", "ko",    "cs", "fi"};
  std::ofstream entry(folder + "/org.bench.App" + std::to_string(i) + ".desktop");
  entry << "[Desktop Entry]\nType=Application\nName=Bench App " << i << "\n";
  for (const char* language : kLanguages) {
    entry << "Name[" << language << "]=Bench App " << i << " (" << language << ")\n"
          << "Comment[" << language << "]=An application among many, to be read\n";
  }
  entry << "Exec=bench-app-" << i << " --new-window %U\nTryExec=bench-app-" << i
        << "\nIcon=org.bench.App" << i << "\nCategories=AudioVideo;Audio;\n"
        << "MimeType=audio/x-wav;audio/ogg;\nStartupNotify=true\nX-Version=" << version << "\n";
}

// Installs the applications, once per server.
void installApplications(const SoundServer& server) {
  const std::string folder = server.runtimeDirectory() + "/share/applications";
  if (desktopFiles == 0 || std::ifstream(folder + "/org.bench.App0.desktop").good()) return;
  std::filesystem::create_directories(folder);
  for (int i = 0; i < desktopFiles; ++i) writeApplication(folder, i);
}

ChildProcess startMonitor(const SoundServer& server,
                          const std::vector<std::string>& extraEnvironment = {}) {
  installApplications(server);
  return server.startProgram({monitorProgram},
                             {.extraEnvironment = extraEnvironment,
                              .errorPath = server.runtimeDirectory() + "/monitor-stderr.log"});
}

// With PipeWire's own socket out of its reach, the monitor serves PipeWire through its pulse
// server, as it would where libpipewire is missing.
const std::vector<std::string> kPulsePathEnvironment = {"PIPEWIRE_REMOTE=/nonexistent/pipewire-0"};

// Percentile by the nearest-rank rule.
double readPercentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = std::size_t(std::ceil(fraction * double(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string summarize(const std::vector<double>& values) {
  if (values.empty()) return "        -";
  char text[64];
  std::snprintf(text, sizeof text, "%7.2f / %7.2f", readPercentile(values, 0.5),
                readPercentile(values, 0.95));
  return text;
}

// ---- Latency ------------------------------------------------------------------------------

// One observer's delays for one scenario, in milliseconds from the recorder's ready or kill.
struct Delays {
  std::vector<double> serverEvent;
  std::vector<double> monitor;
  std::vector<double> pulsePath;  // the monitor served through PipeWire's pulse server
  std::vector<double> peer;
  std::vector<double> monitorAfterEvent;  // monitor line minus the server's event, per run
  int misses = 0;
};

bool isSourceOutputEvent(const std::string& line, const char* type) {
  return line.starts_with(std::string("Event '") + type + "' on source-output #");
}

// Records one scenario's run: the server's event is the last source-output event of the given
// types that reached `pactl subscribe` before the monitor's line (on PipeWire a new stream is
// announced unlinked, then linked in a CHANGE: the latter is what makes it record).
void recordRun(Delays& delays, std::int64_t origin, LineStamper& subscribe,
               const std::optional<StampedLine>& monitorLine,
               const std::optional<StampedLine>& pulsePathLine, bool hasPulsePath,
               const std::optional<StampedLine>& peerLine, bool hasPeer,
               std::vector<const char*> eventTypes) {
  if (!monitorLine || (hasPeer && !peerLine) || (hasPulsePath && !pulsePathLine)) {
    ++delays.misses;
    return;
  }
  if (hasPulsePath) delays.pulsePath.push_back(toMilliseconds(pulsePathLine->at - origin));
  // Events for this change arrive within milliseconds; wait a little for a late one.
  subscribe.waitFor([](const std::string&) { return false; }, milliseconds(20));
  std::optional<std::int64_t> eventAt;
  for (const StampedLine& line : subscribe.takeConsumed()) {
    const bool isRelevant = std::any_of(eventTypes.begin(), eventTypes.end(), [&](const char* t) {
      return isSourceOutputEvent(line.text, t);
    });
    if (isRelevant && line.at <= monitorLine->at) eventAt = line.at;
  }
  delays.monitor.push_back(toMilliseconds(monitorLine->at - origin));
  if (hasPeer) delays.peer.push_back(toMilliseconds(peerLine->at - origin));
  if (eventAt) {
    delays.serverEvent.push_back(toMilliseconds(*eventAt - origin));
    delays.monitorAfterEvent.push_back(toMilliseconds(monitorLine->at - *eventAt));
  }
}

void measureLatency(const ServerSetup& setup, int runs, bool hasPeer) {
  SoundServer server(setup);
  if (!startServer(server)) return;
  ChildProcess monitorProcess = startMonitor(server);
  ChildProcess subscribeProcess = server.startProgram({"pactl", "subscribe"}, {});
  LineStamper monitor(monitorProcess);
  LineStamper subscribe(subscribeProcess);
  // On PipeWire, a second monitor on the pulse server's path, beside the native one.
  const bool hasPulsePath = setup.kind == ServerKind::pipeWire;
  ChildProcess pulsePathProcess;
  std::unique_ptr<LineStamper> pulsePath;
  if (hasPulsePath) {
    pulsePathProcess = startMonitor(server, kPulsePathEnvironment);
    pulsePath = std::make_unique<LineStamper>(pulsePathProcess);
  }
  const auto readPulsePathLine = [&](const std::string& text) {
    return pulsePath ? pulsePath->waitForLine(text) : std::nullopt;
  };
  // Without the peer, its bursts of pactl runs do not compete with the monitor for the CPU.
  ChildProcess peerProcess;
  std::unique_ptr<LineStamper> peer;
  if (hasPeer) {
    peerProcess = server.startProgram({AIM_PEER_SCRIPT}, {});
    peer = std::make_unique<LineStamper>(peerProcess);
  }
  const auto readPeerLine = [&](const std::string& text) {
    return peer ? peer->waitForLine(text) : std::nullopt;
  };
  const std::string empty = aim::testing::makeReportLine({});
  if (!monitor.waitForLine(empty) || (peer && !readPeerLine(empty)) ||
      (pulsePath && !readPulsePathLine(empty))) {
    std::fprintf(stderr, "no first line from a monitor or the peer\n");
    return;
  }
  Delays idleStart;
  Delays join;
  Delays stop;
  const std::string first = "org.bench.First";
  const std::string joiner = "org.bench.Joiner";
  for (int run = 0; run < runs; ++run) {
    subscribe.waitFor([](const std::string&) { return false; }, kSourceIdleWait);
    subscribe.takeConsumed();

    Recorder a = server.startRecorder(recorderWithId(first));
    const std::int64_t aReady = a.waitUntilReady(kReadyTimeout);
    const std::string justA = aim::testing::makeReportLine({first});
    recordRun(idleStart, aReady, subscribe, monitor.waitForLine(justA), readPulsePathLine(justA),
              hasPulsePath, readPeerLine(justA), hasPeer, {"new", "change"});

    Recorder b = server.startRecorder(recorderWithId(joiner));
    const std::int64_t bReady = b.waitUntilReady(kReadyTimeout);
    const std::string both = aim::testing::makeReportLine({first, joiner});
    recordRun(join, bReady, subscribe, monitor.waitForLine(both), readPulsePathLine(both),
              hasPulsePath, readPeerLine(both), hasPeer, {"new", "change"});

    const std::int64_t killedAt = readMonotonicNanoseconds();
    b.process().kill();
    recordRun(stop, killedAt, subscribe, monitor.waitForLine(justA), readPulsePathLine(justA),
              hasPulsePath, readPeerLine(justA), hasPeer, {"remove"});

    a.process().kill();
    monitor.waitForLine(empty);
    readPulsePathLine(empty);
    readPeerLine(empty);
  }
  std::printf(
      "\n%s%s: %d runs; ms from the recorder's stream ready (or its kill) to the line "
      "read; median / p95\n",
      describe(setup).c_str(), hasPeer ? "" : " (without the peer)", runs);
  if (!idleStart.monitor.empty()) {
    std::printf(
        "  the first start (its name the monitor's first lookup, %d applications "
        "installed): %.2f ms\n",
        desktopFiles, idleStart.monitor.front());
  }
  std::printf("  %-24s %17s %17s %17s %17s %17s\n", "", "server event", "monitor",
              "monitor, pulse path", "scripted peer", "monitor - event");
  for (const auto& [name, delays] :
       {std::pair<const char*, Delays&>{"start on idle source", idleStart},
        {"join running source", join},
        {"stop", stop}}) {
    std::printf("  %-24s %17s %17s %17s %17s %17s%s\n", name, summarize(delays.serverEvent).c_str(),
                summarize(delays.monitor).c_str(), summarize(delays.pulsePath).c_str(),
                summarize(delays.peer).c_str(), summarize(delays.monitorAfterEvent).c_str(),
                delays.misses ? (" (" + std::to_string(delays.misses) + " missed)").c_str() : "");
  }
  std::fflush(stdout);
}

// ---- Idle cost ----------------------------------------------------------------------------

struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

// Reads the context switches of every thread of a process, by thread id.
std::map<std::string, ThreadSwitches> readSwitches(pid_t pid) {
  std::map<std::string, ThreadSwitches> threads;
  const std::string root = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(root.c_str());
  if (tasks == nullptr) return threads;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    ThreadSwitches& entry = threads[task->d_name];
    std::ifstream status(root + "/" + task->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) entry.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:"))
        entry.voluntary = std::stol(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        entry.involuntary = std::stol(line.substr(27));
      }
    }
  }
  closedir(tasks);
  return threads;
}

// Prints the switches of every thread of a process over the idle window.
void printSwitchesOverWindow(const char* label, pid_t pid) {
  const auto before = readSwitches(pid);
  std::this_thread::sleep_for(kIdleWindow);
  const auto after = readSwitches(pid);
  long total = 0;
  std::string perThread;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    const long count =
        now.voluntary + now.involuntary -
        (then == before.end() ? 0 : then->second.voluntary + then->second.involuntary);
    total += count;
    perThread += " " + now.name + "=" + std::to_string(count);
  }
  std::printf("  %-44s %6ld  (%s )\n", label, total, perThread.c_str());
  std::fflush(stdout);
}

void measureIdle(const ServerSetup& setup) {
  std::printf("\n%s: context switches (voluntary + involuntary) of all threads in %lld s\n",
              describe(setup).c_str(), static_cast<long long>(kIdleWindow.count()));
  SoundServer server(setup);
  if (!startServer(server)) return;
  ChildProcess monitorProcess = startMonitor(server);
  ChildProcess subscribeProcess = server.startProgram({"pactl", "subscribe"}, {});
  LineStamper monitor(monitorProcess);
  if (!monitor.waitForLine(aim::testing::makeReportLine({}))) return;
  std::this_thread::sleep_for(kBurstEnd);
  printSwitchesOverWindow("monitor, nothing records", monitorProcess.pid());
  Recorder recorder = server.startRecorder(recorderWithId("org.bench.Idle"));
  recorder.waitUntilReady(kReadyTimeout);
  if (!monitor.waitForLine(aim::testing::makeReportLine({"org.bench.Idle"}))) return;
  std::this_thread::sleep_for(kBurstEnd);
  printSwitchesOverWindow("monitor, one recorder runs (3 s poll)", monitorProcess.pid());
  printSwitchesOverWindow("pactl subscribe, one recorder runs", subscribeProcess.pid());
}

void measureIdleWithoutServer() {
  std::printf("\nno server: context switches (voluntary + involuntary) of all threads in %lld s\n",
              static_cast<long long>(kIdleWindow.count()));
  SoundServer server(ServerKind::pulseAudio);  // never started: its socket does not exist
  ChildProcess monitorProcess = startMonitor(server);
  LineStamper monitor(monitorProcess);
  if (!monitor.waitForLine(aim::testing::makeReportLine({}))) return;
  std::this_thread::sleep_for(kBackoffCap);
  printSwitchesOverWindow("monitor, no server (reconnect backoff)", monitorProcess.pid());
}

// ---- Memory -------------------------------------------------------------------------------

void measureMemory(const ServerSetup& setup, int cycles) {
  SoundServer server(setup);
  if (!startServer(server)) return;
  ChildProcess monitorProcess = startMonitor(server);
  ChildProcess subscribeProcess = server.startProgram({"pactl", "subscribe"}, {});
  LineStamper monitor(monitorProcess);
  LineStamper subscribe(subscribeProcess);
  const std::string empty = aim::testing::makeReportLine({});
  if (!monitor.waitForLine(empty)) return;
  std::printf(
      "\n%s: memory in kB over %d recorder start/stop cycles, each with an identifier of its "
      "own;\nRSS (resident) and USS (unique: private clean + dirty, from smaps_rollup)\n",
      describe(setup).c_str(), cycles);
  std::printf("  %8s %12s %12s %16s %16s\n", "cycles", "monitor RSS", "monitor USS",
              "pactl sub. RSS", "pactl sub. USS");
  const auto printRow = [&](int done) {
    const MemoryFigures ours = readMemory(monitorProcess.pid());
    const MemoryFigures theirs = readMemory(subscribeProcess.pid());
    std::printf("  %8d %12ld %12ld %16ld %16ld\n", done, ours.residentKb, ours.uniqueKb,
                theirs.residentKb, theirs.uniqueKb);
    std::fflush(stdout);
  };
  printRow(0);
  int misses = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const std::string id = "org.bench.Cycle" + std::to_string(cycle);
    Recorder recorder = server.startRecorder(recorderWithId(id));
    const bool isSeen = recorder.waitUntilReady(kReadyTimeout) >= 0 &&
                        monitor.waitForLine(aim::testing::makeReportLine({id})).has_value();
    recorder.process().kill();
    if (!isSeen || !monitor.waitForLine(empty)) ++misses;
    monitor.discardAll();
    subscribe.discardAll();
    if (cycle % (cycles / 4 > 0 ? cycles / 4 : 1) == 0) printRow(cycle);
  }
  if (misses > 0) std::printf("  (%d cycles not seen as expected)\n", misses);
  if (!smapsPath.empty()) {
    const std::string path =
        smapsPath + (setup.kind == ServerKind::pulseAudio ? ".pulseaudio" : ".pipewire");
    std::ofstream(path)
        << std::ifstream("/proc/" + std::to_string(monitorProcess.pid()) + "/smaps").rdbuf();
  }
}

// ---- Scale --------------------------------------------------------------------------------

void measureScale(const ServerSetup& setup) {
  SoundServer server(setup);
  if (!startServer(server)) return;
  ChildProcess monitorProcess = startMonitor(server);
  LineStamper monitor(monitorProcess);
  const std::string empty = aim::testing::makeReportLine({});
  if (!monitor.waitForLine(empty)) return;
  std::vector<std::string> ids;
  for (int i = 0; i < kScaleRecorders; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "org.bench.Scale%02d", i);
    ids.push_back(id);
  }
  const std::string truth = aim::testing::makeReportLine(ids);

  const std::int64_t startedAt = readMonotonicNanoseconds();
  std::vector<Recorder> recorders;
  for (const std::string& id : ids) recorders.push_back(server.startRecorder(recorderWithId(id)));
  std::int64_t lastReady = 0;
  int failed = 0;
  for (Recorder& recorder : recorders) {
    const std::int64_t ready = recorder.waitUntilReady(kReadyTimeout);
    if (ready < 0) ++failed;
    lastReady = std::max(lastReady, ready);
  }
  const auto full = monitor.waitForLine(truth, kLineTimeout);
  const std::size_t linesToFull = monitor.takeConsumed().size();
  const bool isFullFinal =
      full && !monitor.waitFor([](const std::string&) { return true; }, kFinalQuiet);

  const std::int64_t killedAt = readMonotonicNanoseconds();
  for (Recorder& recorder : recorders) recorder.process().signal(SIGKILL);
  for (Recorder& recorder : recorders) recorder.process().kill();
  const auto cleared = monitor.waitForLine(empty, kLineTimeout);
  const std::size_t linesToEmpty = monitor.takeConsumed().size();
  const bool isEmptyFinal =
      cleared && !monitor.waitFor([](const std::string&) { return true; }, kFinalQuiet);

  std::printf("\n%s: %d recorders with distinct identifiers started at once, then killed at once\n",
              describe(setup).c_str(), kScaleRecorders);
  if (failed > 0) std::printf("  %d recorders did not get ready\n", failed);
  if (full) {
    std::printf(
        "  all 50 in a line: %.1f ms after the last stream was ready (%.1f ms after the "
        "first start); %zu lines on the way; final line %s\n",
        toMilliseconds(full->at - lastReady), toMilliseconds(full->at - startedAt), linesToFull,
        isFullFinal ? "is the truth" : "was followed by another");
  } else {
    std::printf("  no line with all 50 came\n");
  }
  if (cleared) {
    std::printf("  empty list: %.1f ms after the kills; %zu lines on the way; final line %s\n",
                toMilliseconds(cleared->at - killedAt), linesToEmpty,
                isEmptyFinal ? "is the truth" : "was followed by another");
  } else {
    std::printf("  no empty line came\n");
  }
  std::fflush(stdout);
}

// ---- Flood ------------------------------------------------------------------------------

// Waits until the observer has seen the watched node's recording change to isRecording, and
// returns when it was announced.
std::optional<std::int64_t> waitForChange(LinkWatch& watch, bool isRecording) {
  const auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const RecordingChange& change : watch.takeChanges()) {
      if (change.isRecording == isRecording) return change.at;
    }
    std::this_thread::sleep_for(kObserverPoll);
  }
  return std::nullopt;
}

// A native recorder's start and stop lines on PipeWire, from the moment PipeWire announced them
// (as a native observer that waits for nothing receives them), while another client makes and
// destroys nodes without pause, with and without many of its nodes present.
void measureFlood(const ServerSetup& setup, int runs) {
  const struct {
    const char* name;
    int clients;  // flooding clients
    int keep;     // nodes each keeps present at a time
  } kScenarios[] = {{"no flood", 0, 0},
                    {"a node made and destroyed without pause", 1, 1},
                    {"three clients doing so at once", 3, 1},
                    {"one doing so with 200 of its nodes present", 1, kFloodNodes}};
  std::printf(
      "\n%s, native recorders: ms from PipeWire's announcement to the line read; "
      "median / p95 / max of %d runs\n",
      describe(setup).c_str(), runs);
  std::printf("  %-42s %26s %26s\n", "", "start", "stop");
  for (const auto& scenario : kScenarios) {
    SoundServer server(setup);
    if (!startServer(server)) return;
    server.useFromThisProcess();
    std::vector<ChildProcess> floods;
    for (int i = 0; i < scenario.clients; ++i) {
      floods.push_back(
          server.startProgram({AIM_FLOOD_PROGRAM, "--keep=" + std::to_string(scenario.keep)}, {}));
      std::string line;
      if (!floods.back().readLine(line, kLineTimeout) || line != "flooding") {
        std::fprintf(stderr, "the flood did not start\n");
        return;
      }
    }
    ChildProcess monitorProcess = startMonitor(server);
    LineStamper monitor(monitorProcess);
    const std::string empty = aim::testing::makeReportLine({});
    if (!monitor.waitForLine(empty)) {
      std::fprintf(stderr, "no first line from the monitor\n");
      return;
    }
    std::vector<double> starts;
    std::vector<double> stops;
    int misses = 0;
    int unready = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string name = "aim-flood-bench-" + std::to_string(run);
      const std::string id = "org.bench.Flooded";
      LinkWatch watch(name);
      if (!watch.start()) {
        std::fprintf(stderr, "no observer\n");
        return;
      }
      Recorder recorder = server.startNativeRecorder({.clientProperties = {{"application.id", id}},
                                                      .streamProperties = {{"node.name", name}}});
      if (recorder.waitUntilReady(kReadyTimeout) < 0) {
        // The session manager, flooded too, did not link it in time: nothing to time.
        ++unready;
        continue;
      }
      const auto started = monitor.waitForLine(aim::testing::makeReportLine({id}));
      const auto startAnnounced = waitForChange(watch, true);
      recorder.process().kill();
      const auto stopped = monitor.waitForLine(empty);
      const auto stopAnnounced = waitForChange(watch, false);
      if (!started || !startAnnounced || !stopped || !stopAnnounced) {
        std::fprintf(stderr, "run %d missed:%s%s%s%s\n", run, started ? "" : " start line",
                     startAnnounced ? "" : " start announcement", stopped ? "" : " stop line",
                     stopAnnounced ? "" : " stop announcement");
        ++misses;
        continue;
      }
      starts.push_back(toMilliseconds(started->at - *startAnnounced));
      stops.push_back(toMilliseconds(stopped->at - *stopAnnounced));
    }
    const auto summarizeWithMax = [](const std::vector<double>& values) {
      char text[64];
      std::snprintf(text, sizeof text, "%s / %7.2f", summarize(values).c_str(),
                    values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
      return std::string(text);
    };
    std::printf(
        "  %-42s %26s %26s%s%s\n", scenario.name, summarizeWithMax(starts).c_str(),
        summarizeWithMax(stops).c_str(),
        misses ? (" (" + std::to_string(misses) + " missed)").c_str() : "",
        unready ? (" (" + std::to_string(unready) + " recorders never ready)").c_str() : "");
    std::fflush(stdout);
  }
}

// ---- Applications folders -----------------------------------------------------------------

// A desktop entry of about 255 kB, whose Exec is made of words: a file that costs its reader the
// most it may.
std::string makeWordyEntry(const std::string& word, int words) {
  std::string text = "[Desktop Entry]\nType=Application\nName=Wordy\nExec=";
  if (word == "env") {
    for (int i = 0; i < words; ++i) text += "env ";
    text += "wordy-program\n";
  } else {
    text += "wordy-program";
    for (int i = 0; i < words; ++i) text += " " + word;
    text += "\n";
  }
  return text;
}

// What each scenario puts in the folders the monitor reads: the user's (HOME/.local/share/
// applications) and the system's (the server's share/applications).
struct FolderScenario {
  const char* name;
  std::function<void(const std::string& user, const std::string& system)> install;
  // Changes an entry before each recorder, when set.
  std::function<void(const std::string& user, const std::string& system, int run)> touch;
};

// Times recorders' lines with each scenario in place: the first (whose name is the monitor's
// first reading of the folders), then the next ones, and counts the watches it holds.
void measureFolders(const ServerSetup& setup, int runs) {
  const auto installMany = [](const std::string&, const std::string& system) {
    for (int i = 0; i < 1000; ++i) writeApplication(system, i);
  };
  const auto installWordy = [](const std::string& word, int words) {
    return [=](const std::string& user, const std::string&) {
      const std::string text = makeWordyEntry(word, words);
      for (int i = 0; i < 30; ++i) {
        std::ofstream(user + "/wordy" + std::to_string(i) + ".desktop") << text;
      }
    };
  };
  const auto touchWordy = [](const std::string& user, const std::string&, int run) {
    const std::string path = user + "/wordy" + std::to_string(run % 30) + ".desktop";
    std::ifstream stream(path);
    const std::string text((std::istreambuf_iterator<char>(stream)), {});
    std::ofstream(path) << text;
  };
  const FolderScenario kScenarios[] = {
      {"1,000 entries", installMany, nullptr},
      {"1,000 entries, one rewritten before each recorder", installMany,
       [](const std::string&, const std::string& system, int run) {
         writeApplication(system, run % 1000, run + 1);
       }},
      {"a link to / among the user's entries",
       [](const std::string& user, const std::string&) {
         std::filesystem::create_directory_symlink("/", user + "/root");
       },
       nullptr},
      {"a link to /usr among the user's entries",
       [](const std::string& user, const std::string&) {
         std::filesystem::create_directory_symlink("/usr", user + "/usr");
       },
       nullptr},
      {"30 entries of 255 kB, Exec of 63,000 env words", installWordy("env", 63'000), nullptr},
      {"the same, one rewritten before each recorder", installWordy("env", 63'000), touchWordy},
      {"30 entries of 255 kB, Exec of 84,000 options", installWordy("-x", 84'000), nullptr},
      {"10,000 subfolders",
       [](const std::string& user, const std::string&) {
         for (int i = 0; i < 10'000; ++i) {
           std::filesystem::create_directory(user + "/folder" + std::to_string(i));
         }
       },
       nullptr},
  };
  std::printf(
      "\n%s: applications folders; ms from a recorder's stream ready to its line read, %d "
      "recorders each,\nthe first one's name the monitor's first reading of them; the inotify "
      "watches the monitor holds (its sockets' included)\n",
      describe(setup).c_str(), runs);
  std::printf("  %-52s %9s %19s %8s\n", "", "first", "next median / max", "watches");
  const std::string id = "org.bench.Folders";
  for (const FolderScenario& scenario : kScenarios) {
    SoundServer server(setup);
    if (!startServer(server)) return;
    const std::string user = server.runtimeDirectory() + "/.local/share/applications";
    const std::string system = server.runtimeDirectory() + "/share/applications";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(system);
    scenario.install(user, system);
    ChildProcess monitorProcess = server.startProgram(
        {monitorProgram}, {.errorPath = server.runtimeDirectory() + "/monitor-stderr.log"});
    LineStamper monitor(monitorProcess);
    const std::string empty = aim::testing::makeReportLine({});
    if (!monitor.waitForLine(empty)) {
      std::fprintf(stderr, "no first line from the monitor\n");
      return;
    }
    std::vector<double> delays;
    int misses = 0;
    for (int run = 0; run < runs; ++run) {
      if (scenario.touch) scenario.touch(user, system, run);
      Recorder recorder = server.startRecorder(recorderWithId(id));
      const std::int64_t ready = recorder.waitUntilReady(kReadyTimeout);
      const auto line = monitor.waitForLine(aim::testing::makeReportLine({id}));
      recorder.process().kill();
      if (ready < 0 || !line || !monitor.waitForLine(empty)) {
        ++misses;
        continue;
      }
      delays.push_back(toMilliseconds(line->at - ready));
      monitor.discardAll();
    }
    const int watches = countInotifyWatches(monitorProcess.pid());
    const std::vector<double> next(delays.empty() ? delays.end() : delays.begin() + 1,
                                   delays.end());
    char nextText[64] = "-";
    if (!next.empty()) {
      std::snprintf(nextText, sizeof nextText, "%7.2f / %7.2f", readPercentile(next, 0.5),
                    *std::max_element(next.begin(), next.end()));
    }
    std::printf("  %-52s %9.2f %19s %8d%s\n", scenario.name, delays.empty() ? 0.0 : delays[0],
                nextText, watches,
                misses ? (" (" + std::to_string(misses) + " missed)").c_str() : "");
    std::fflush(stdout);
  }
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--runs=")) {
      options.runs = std::stoi(argument.substr(7));
    } else if (argument.starts_with("--cycles=")) {
      options.cycles = std::stoi(argument.substr(9));
    } else if (argument.starts_with("--program=")) {
      monitorProgram = argument.substr(10);
    } else if (argument.starts_with("--desktop-files=")) {
      desktopFiles = std::stoi(argument.substr(16));
    } else if (argument.starts_with("--smaps=")) {
      smapsPath = argument.substr(8);
    } else if (argument == "--without-peer") {
      options.hasPeer = false;
    } else if (argument.starts_with("--servers=")) {
      options.servers.clear();
      const std::string fetched = std::string("pipewire-") +
                                  aim::testing::readVersion(aim::testing::PipeWireBuild::fetched);
      std::istringstream names(argument.substr(10));
      for (std::string name; std::getline(names, name, ',');) {
        if (name == "pulseaudio") {
          options.servers.push_back({.kind = ServerKind::pulseAudio});
        } else if (name == "pipewire") {
          options.servers.push_back({.kind = ServerKind::pipeWire});
        } else if (aim::testing::hasFetchedPipeWire() && name == fetched) {
          options.servers.push_back({.kind = ServerKind::pipeWire,
                                     .server = aim::testing::PipeWireBuild::fetched,
                                     .library = aim::testing::PipeWireBuild::fetched});
        } else {
          std::fprintf(stderr, "no server %s here\n", name.c_str());
          std::exit(2);
        }
      }
    } else {
      options.sections.push_back(argument);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A child that died must fail a write, not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  const Options options = parseOptions(argc, argv);
  if (options.hasSection("latency")) {
    for (const ServerSetup& setup : options.servers)
      measureLatency(setup, options.runs, options.hasPeer);
  }
  if (options.hasSection("idle")) {
    for (const ServerSetup& setup : options.servers) measureIdle(setup);
    measureIdleWithoutServer();
  }
  if (options.hasSection("memory")) {
    for (const ServerSetup& setup : options.servers) measureMemory(setup, options.cycles);
  }
  if (options.hasSection("scale")) {
    for (const ServerSetup& setup : options.servers) measureScale(setup);
  }
  if (options.hasSection("folders")) {
    // Naming reads the folders the same way whichever server the recorder comes through.
    for (const ServerSetup& setup : options.servers) {
      if (setup.kind == ServerKind::pulseAudio) measureFolders(setup, std::min(options.runs, 10));
    }
  }
  if (options.hasSection("flood")) {
    for (const ServerSetup& setup : options.servers) {
      if (setup.kind == ServerKind::pipeWire) measureFlood(setup, options.runs);
    }
  }
  return 0;
}
