// Private sound servers and recording clients for tests and benchmarks. Each server runs in a
// temporary runtime directory of its own; everything the harness starts it also ends, by
// process id, and nothing here ever talks to a server it did not start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aim::testing {

// PipeWire serves with its pulse server (pipewire-pulse); pipeWireNative without it, so that only
// its own protocol reaches it.
enum class ServerKind { pulseAudio, pipeWire, pipeWireNative };

// Returns a short name for the kind, usable in test names.
const char* nameOf(ServerKind kind);

// Where a PipeWire comes from: the system's own packages, or the newer PipeWire that
// scripts/fetch_pipewire.sh unpacks where the system's is older (Debian 13's 1.4 beside Debian
// 12's 0.3.65).
enum class PipeWireBuild { system, fetched };

// A server to test against: its kind, the PipeWire its daemons run from, and the PipeWire whose
// libpipewire and tools its clients use, the program under test among them: the system's (an
// older client talking to a newer server) or the server's own (as Debian 13 runs the program).
// PulseAudio is always the system's.
struct ServerSetup {
  ServerKind kind = ServerKind::pulseAudio;
  PipeWireBuild server = PipeWireBuild::system;
  PipeWireBuild library = PipeWireBuild::system;
};

// Returns whether this system has a fetched PipeWire to test against besides its own.
bool hasFetchedPipeWire();
// Returns the version of a build's PipeWire, such as "1.4.2".
const char* readVersion(PipeWireBuild build);
// Returns the setups to test each kind on: on PipeWire, the system's own, and where a fetched
// PipeWire exists, its server with the system's library and with its own.
std::vector<ServerSetup> listSetups(const std::vector<ServerKind>& kinds);
// Returns the PipeWire versions of a setup for test names: "1_4_2" when its server and library
// are of one version, "1_4_2_Library_0_3_65" when not; empty on PulseAudio.
std::string nameVersionsOf(const ServerSetup& setup);
// Returns a name for the setup usable in test names: the kind's, then its versions
// ("PipeWireNative_1_4_2").
std::string nameOf(const ServerSetup& setup);
// Names the setup in test output, where gtest would print its bytes.
void PrintTo(const ServerSetup& setup, std::ostream* out);
// Returns the build whose libpipewire this process has loaded; nothing when it has none.
std::optional<PipeWireBuild> readLoadedLibrary();

// A child process started by the harness, optionally with pipes to its standard input and
// output. Ends the process when dropped.
// Threading: one thread at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int input, int output);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return processId; }
  bool isStarted() const { return processId > 0; }
  // Ends the process: SIGTERM, then SIGKILL if it outlives a grace period; waits for it.
  void stop();
  // Ends the process with SIGKILL at once (a crash) and waits for it.
  void kill();
  // Waits for the process to exit; returns its exit status, or -1 on a signal or timeout. The
  // signal that ended it, if one did, goes to signalNumber (0 otherwise). What it wrote to its
  // standard output stays readable.
  int waitForExit(std::chrono::milliseconds timeout, int* signalNumber = nullptr);
  // Waits for the process to exit and reaps it, leaving its pipes open: a child it left them to
  // (a program that forked and ended) still reads and writes them. False on a timeout.
  bool reapKeepingPipes(std::chrono::milliseconds timeout);
  // Sends a signal and returns at once (SIGSTOP, SIGCONT).
  void signal(int number) const;
  // Writes bytes to the process's standard input, all of them unless it fails.
  bool write(std::string_view bytes) const;
  // Writes a line to the process's standard input.
  bool writeLine(std::string_view line) const;
  // Closes the process's standard input: it sees end of file.
  void closeInput();
  // Closes this end of the process's standard output, as a parent that stops listening does:
  // the process's next write there fails.
  void closeOutput();
  // Reads the next line of the process's standard output; false on timeout or end of file.
  bool readLine(std::string& line, std::chrono::milliseconds timeout);
  // Returns what has been read of the standard output after the last whole line.
  const std::string& readUnfinishedLine() const { return pending; }

 private:
  void closePipes();
  void reap(std::chrono::milliseconds grace);

  pid_t processId = -1;
  int inputFd = -1;
  int outputFd = -1;
  std::string pending;
};

// A parent that stops reading, made at once: another open of a child's standard output pipe
// (through /proc, and non-blocking on this open only) fills the pipe with whole filler lines, so
// that the child's next line finds it full. Threading: one thread at a time.
class OutputFiller {
 public:
  // Opens the pipe of the child's standard output for writing.
  explicit OutputFiller(pid_t pid);
  ~OutputFiller();
  OutputFiller(const OutputFiller&) = delete;
  OutputFiller& operator=(const OutputFiller&) = delete;

  bool isOpen() const { return fd >= 0; }
  // Writes filler lines until the pipe takes no more, and returns how many it took. Each line
  // is PIPE_BUF bytes, newline included: written at once or not at all, never mixed with the
  // child's, and a page of the pipe each, so that no page has room left for a line of the
  // child's, and reading one line frees one page.
  int fill() const;
  // Returns the number of bytes the pipe holds, or -1.
  int countHeldBytes() const;
  // Returns whether a line read from the pipe (without its newline) is a filler line.
  static bool isFillerLine(std::string_view line);

 private:
  int fd = -1;
};

using Property = std::pair<std::string, std::string>;

struct ProgramOptions {
  // "KEY=value" entries added to the client environment.
  std::vector<std::string> extraEnvironment;
  // A command that runs the program (taskset, nice, ...); empty: the program runs as it is.
  std::vector<std::string> wrapper;
  // Without a pipe, standard input is /dev/null: at end of file from the start.
  bool hasInputPipe = true;
  // The program's end of the input pipe reads without blocking, as some parents hand it over.
  bool isInputNonBlocking = false;
  // Standard input closed altogether (not even /dev/null); overrides hasInputPipe.
  bool isInputClosed = false;
  // The program's end of the output pipe writes without blocking, as some parents hand it over.
  bool isOutputNonBlocking = false;
  // Where standard output goes instead of a pipe (such as /dev/full); empty: a pipe.
  std::string outputPath;
  // Where standard error goes; empty: the clients' shared log.
  std::string errorPath;
};

struct RecorderOptions {
  // Empty: the server's default source.
  std::string device = "mic";
  std::vector<Property> clientProperties;
  // Client properties whose values are stored as raw bytes, text or not.
  std::vector<Property> clientPropertyBytes;
  std::vector<Property> streamProperties;
  bool isPeakDetect = false;  // a level meter's stream
  bool isCorked = false;      // starts paused
  // Makes its client only at connect(): what it declares of its program is read then.
  bool isConnectingOnCommand = false;
  // A command that runs the recorder (a unit's, say); empty: the recorder runs as it is.
  std::vector<std::string> wrapper;
  // The recorder's program (a copy of it, say); empty: the harness's own.
  std::string program;
};

// Our native PipeWire recorder (aim_test_pw_recorder): a pw_stream.
struct NativeRecorderOptions {
  std::string target = "mic";  // target.object, the device the session manager links it to
  std::vector<Property> clientProperties;
  std::vector<Property> streamProperties;
  bool isLevelMeter = false;   // stream.monitor
  bool isSinkCapture = false;  // stream.capture.sink: records a sink's monitor
  bool isPaused = false;       // starts paused
  // A command that runs the recorder (a unit's, say); empty: the recorder runs as it is.
  std::vector<std::string> wrapper;
  // The recorder's program (a copy of it, say); empty: the harness's own.
  std::string program;
};

// Returns the path of our recording client's program: the native one, or the libpulse one.
const char* readRecorderPath(bool isNative);
// Returns the path of the PortAudio program (a Python script).
const char* readPortAudioRecorderPath();
// Returns the path of the FUSE server that stops answering (tests/support/stuck_fuse.cpp).
const char* readStuckFusePath();

// Returns the options of a recorder whose client names itself applicationId.
RecorderOptions recorderWithId(const std::string& applicationId);

// Our own recording client (aim_test_recorder) running against a private server.
// Threading: one thread at a time.
class Recorder {
 public:
  explicit Recorder(ChildProcess process) : child(std::move(process)) {}

  // Waits until the stream is ready; returns the CLOCK_MONOTONIC time it was ready at, in
  // nanoseconds, or -1 when it failed or did not get ready in time.
  std::int64_t waitUntilReady(std::chrono::milliseconds timeout);
  // Pauses or resumes the stream and waits until the server has done it.
  bool setCorked(bool isCorked, std::chrono::milliseconds timeout);
  // The same for the native recorder, whose stream is paused rather than corked.
  bool setPaused(bool isPaused, std::chrono::milliseconds timeout);
  // Ends the stream, the client staying connected, and waits until the server has ended it.
  bool closeStream(std::chrono::milliseconds timeout);
  // Opens a new stream after closeStream; as waitUntilReady, the time it was ready at, or -1.
  std::int64_t openStream(std::chrono::milliseconds timeout);
  // Waits until a recorder started to connect on command runs, waiting for it.
  bool waitUntilWaiting(std::chrono::milliseconds timeout);
  // Has it connect; waitUntilReady then tells when its stream is ready.
  bool connect();
  ChildProcess& process() { return child; }
  // Returns the last line the recorder printed (why it failed, when it did).
  const std::string& readLastLine() const { return lastLine; }

 private:
  ChildProcess child;
  std::string lastLine;
};

// A private sound server with a recording device "mic" and a playback device "spk" (whose
// monitor is "spk.monitor"). On PipeWire without its pulse server they are null-sink nodes made
// with pw-cli ("mic" of class Audio/Source/Virtual), which outlive the pw-cli that made them.
// Threading: one thread at a time.
class SoundServer {
 public:
  // Makes the server's temporary runtime directory; starts nothing yet.
  explicit SoundServer(ServerKind kind);
  explicit SoundServer(ServerSetup setup);
  // Ends every process started here and removes the runtime directory.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server and waits until its devices exist; on failure, error says why (a fetched
  // PipeWire that is not there names the script that fetches it).
  bool start(std::string& error);
  // Kills the server (pulseaudio, or pipewire itself) with SIGKILL, as in a crash. On PipeWire,
  // its session manager goes with it, and its pulse server refuses every client from then on.
  void crash();
  // Starts the server again after crash(), with its session manager, pulse server and devices.
  bool restart(std::string& error);
  // Returns the server process, pulseaudio or pipewire (for SIGSTOP and the like).
  ChildProcess& protocolServer();
  // Returns the processes of the server: its daemons, session manager and pulse server.
  std::vector<pid_t> readProcessIds() const;
  // Tells which of the server's daemons has ended, how, and the end of its log: empty while all
  // run. For a failure's message, where a recorder could not connect.
  std::string describeEndedDaemons() const;

  // Points this process's libpulse and libpipewire at this server, and only at it, and
  // libpipewire at the plugins and modules of the setup's library (whose own folder the process
  // must have been started with on its library path).
  void useFromThisProcess() const;
  // Returns the environment for a client of this server, with extra "KEY=value" entries.
  std::vector<std::string> makeClientEnvironment(const std::vector<std::string>& extra = {}) const;

  // Starts a client program (such as parecord) of this server.
  ChildProcess startClient(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extraEnvironment = {}) const;
  // Starts a program as a client of this server, with its output on a pipe.
  ChildProcess startProgram(const std::vector<std::string>& arguments,
                            const ProgramOptions& options) const;
  // Starts our recording client with the options given.
  Recorder startRecorder(const RecorderOptions& options) const;
  // Adds a recording device (a source) with this name and waits until it is listed.
  bool addSource(const std::string& name, std::string& error);
  // Starts our native PipeWire recorder (any PipeWire kind).
  Recorder startNativeRecorder(const NativeRecorderOptions& options) const;
  // Starts our JACK recorder through pw-jack, connected by itself to device's capture ports.
  Recorder startJackRecorder(const std::string& device,
                             const std::vector<std::string>& extraEnvironment = {}) const;
  // Starts a PortAudio program (tests/support/portaudio_recorder.py, with the system's Python and
  // PyAudio) that records from ALSA's default device, made the pulse plugin, as a client of this
  // server; wrapper, when given, runs it (a unit's, say); pythonArguments, when given, are the
  // interpreter's arguments in place of the script's path alone.
  Recorder startPortAudioRecorder(const std::vector<std::string>& extraEnvironment = {},
                                  const std::vector<std::string>& wrapper = {},
                                  const std::vector<std::string>& pythonArguments = {}) const;
  // Runs a client program that moves a recording (pactl move-source-output, pw-metadata
  // target.object, ...) until hasMoved says the move took: a server may drop a move asked for
  // right after another, and a busy one takes its time. Looks every few milliseconds, asks again
  // every second, and gives up after ten.
  bool moveUntil(const std::vector<std::string>& command,
                 const std::function<bool()>& hasMoved) const;
  // Returns whether the node named node records from the device named source through an active
  // link, as pw-dump tells (any PipeWire kind).
  bool isLinkedFrom(const std::string& node, const std::string& source) const;
  // Starts an observer of this PipeWire server's links (aim_test_link_watch): once it has printed
  // "ready", it prints "1 NS" when a node whose node.name starts with nodeName starts recording
  // from an input device and "0 NS" when none does any more (NS: CLOCK_MONOTONIC nanoseconds).
  ChildProcess startLinkWatch(const std::string& nodeName) const;
  // Starts busy loops, as many as given, that end when what is returned is dropped.
  std::vector<ChildProcess> startBusyLoops(int count) const;
  // Starts a relay (tests/support/slow_relay.cpp) that listens at listenPath and passes what a
  // client and the server at serverPath send each other, each chunk held for delay, and waits
  // until it listens. It prints "wait MS" each time a client waited longer than ever before for
  // an answer.
  ChildProcess startSlowRelay(const std::string& listenPath, const std::string& serverPath,
                              std::chrono::milliseconds delay) const;
  // Returns the PipeWire registry ID of the node named name, as pw-cli lists it; nothing when
  // absent.
  std::optional<std::string> findNodeId(const std::string& name) const;
  // Starts a PipeWire daemon with no session manager, hence no audio devices, beside the server
  // (as some desktops run one beside PulseAudio only to share screens); ended with the server.
  bool startPipeWireWithoutDevices(std::string& error);
  // Runs a client program to its end (bounded); returns its exit status, or -1.
  int runClient(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

  const std::string& runtimeDirectory() const { return directory; }
  // The sockets its clients are given: the PulseAudio protocol's, and PipeWire's own.
  std::string readPulseSocketPath() const { return directory + "/pulse/native"; }
  std::string readPipeWireSocketPath() const { return directory + "/pipewire-0"; }
  ServerKind kind() const { return serverSetup.kind; }
  const ServerSetup& setup() const { return serverSetup; }

 private:
  bool startProtocolServer(std::string& error);
  // Starts pipewire, its session manager and, on the kind that has one, its pulse server.
  bool startPipeWire(std::string& error);
  bool startPipeWirePulse(std::string& error);
  bool waitForDevices(std::string& error) const;
  bool waitForNativeNodes(const std::vector<std::string>& names, std::string& error) const;
  bool chooseDefaultDevices(std::string& error) const;
  ChildProcess spawnDaemon(const std::string& program, const std::vector<std::string>& arguments,
                           std::string& error);

  ServerSetup serverSetup;
  std::string directory;
  // Started in order; ended in reverse.
  std::vector<ChildProcess> daemons;
  ChildProcess protocol;
  // On PipeWire: wireplumber and pipewire-pulse, started after each pipewire.
  ChildProcess sessionManager;
  ChildProcess pulseServer;
};

}  // namespace aim::testing
