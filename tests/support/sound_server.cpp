/*
 * Runs a private sound server for a test, with its daemons and client programs, inside a temporary
 * directory that is removed at the end. SoundServer builds an environment that hides the user's
 * own session, and spawn() turns a program and that environment into a ChildProcess, which owns
 * the process id and the pipe ends. Daemons take the server's PipeWire build and clients the
 * library's, so one setup can pair two versions. start() must succeed before clients are of use:
 * it brings the daemons up in order of dependence and waits until the devices mic and spk are
 * listed. Recorder sits on a ChildProcess and exchanges one-line commands and answers with it.
 * Failures come back as false, -1 or an object that is not started, many with a text in error.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. makeEnvironment walks the array up to its closing
// null pointer.
extern char** environ;

namespace aim::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A daemon asked to stop gets this long to exit before it is killed.
constexpr milliseconds kStopGrace{2000};
// Servers start in well under a second here; this bound only keeps a broken one from hanging.
constexpr milliseconds kStartTimeout{10000};
// A client program such as pactl finishes in milliseconds.
constexpr milliseconds kClientTimeout{5000};
// The pause between two looks in pollUntil, reap and moveUntil, and so about how late each of them
// notices a change.
constexpr milliseconds kPollInterval{10};
// A move that has not taken after this is asked for again; one that has not after the
// second bound is not coming.
constexpr milliseconds kMoveRetry{1000};
// Together with kMoveRetry this allows ten requests at most (10000 / 1000), fewer when the command
// itself takes time.
constexpr milliseconds kMoveTimeout{10000};
// A client that has closed its output is about to exit: look again soon.
constexpr milliseconds kExitPollInterval{1};

// The PipeWire that scripts/fetch_pipewire.sh unpacks (its folder, as it says at configure time)
// and its version; both empty where the system's own PipeWire is the newer one.
constexpr std::string_view kFetchedRoot = AIM_FETCHED_PIPEWIRE;
// An array rather than a string_view, since readVersion hands it out as a plain const char*.
constexpr char kFetchedVersion[] = AIM_FETCHED_PIPEWIRE_VERSION;

// The compiler joins the two adjacent literals, so AIM_LIBRARY_ARCHITECTURE must be defined as a
// quoted string. The result has no closing slash; callers add their own.
std::string readFetchedLibraryDirectory() {
  return std::string(kFetchedRoot) + "/usr/lib/" AIM_LIBRARY_ARCHITECTURE;
}

// The test for an empty root comes first, or "/packages" at the top of the file system would be
// looked for. An unpacking that was interrupted counts as none.
bool isFetchedPipeWireUnpacked() {
  // The script writes its list of packages last.
  return !kFetchedRoot.empty() && std::filesystem::exists(std::string(kFetchedRoot) + "/packages");
}

// Returns the entries that run a program from a build: for the fetched PipeWire, its programs
// first on PATH, its library, plugins, modules and configuration, and for its daemons the session
// manager's modules, scripts and configuration too. None for the system's own.
std::vector<std::string> makeBuildEnvironment(PipeWireBuild build, bool isDaemon) {
  // Nothing needs adding here: makeEnvironment has dropped the session's PIPEWIRE_, SPA_,
  // WIREPLUMBER_ and LD_LIBRARY_PATH entries, so the system's programs use their built-in
  // defaults.
  if (build == PipeWireBuild::system) return {};
  const std::string root(kFetchedRoot);
  const std::string library = readFetchedLibraryDirectory();
  const char* path = std::getenv("PATH");
  // The test's own PATH follows the fetched programs, so a program that the fetched folder lacks
  // is still found. This PATH serves twice: findProgram searches it before the fork, and the child
  // inherits it.
  std::vector<std::string> entries = {
      "PATH=" + root + "/usr/bin:" + (path == nullptr ? "/usr/bin:/bin" : path),
      "LD_LIBRARY_PATH=" + library, "SPA_PLUGIN_DIR=" + library + "/spa-0.2",
      "PIPEWIRE_MODULE_DIR=" + library + "/pipewire-0.3",
      "PIPEWIRE_CONFIG_DIR=" + root + "/usr/share/pipewire"};
  if (isDaemon) {
    entries.insert(entries.end(), {"WIREPLUMBER_MODULE_DIR=" + library + "/wireplumber-0.5",
                                   "WIREPLUMBER_DATA_DIR=" + root + "/usr/share/wireplumber",
                                   "WIREPLUMBER_CONFIG_DIR=" + root + "/usr/share/wireplumber"});
  }
  return entries;
}

// Variables that could lead a child to the user's own session, bus or sound server, or to
// another PipeWire's libraries and plugins than its setup's.
bool isSessionVariable(std::string_view entry) {
  // A prefix that ends in "=" drops one variable only, the others a whole family: "HOME=" leaves
  // HOMEPAGE alone, while "PULSE_" drops both PULSE_SERVER and PULSE_PROP. PATH is not listed, so
  // children inherit it.
  static const std::string_view kPrefixes[] = {
      "XDG_",     "PULSE_", "PIPEWIRE_", "HOME=",        "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=",
      "WAYLAND_", "JACK_",  "SPA_",      "WIREPLUMBER_", "LD_LIBRARY_PATH="};
  for (const std::string_view prefix : kPrefixes) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

// Starts from this process's variables without the session's, points the runtime directory and
// HOME into the server's directory, and lays extra on top, so that extra wins over both.
std::vector<std::string> makeEnvironment(const std::string& directory,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!isSessionVariable(*entry)) entries.emplace_back(*entry);
  }
  entries.push_back("XDG_RUNTIME_DIR=" + directory);
  entries.push_back("HOME=" + directory);
  // The installed applications are the test's own (here, and under HOME), not the machine's.
  entries.push_back("XDG_DATA_DIRS=" + directory + "/share");
  // A later entry for a variable replaces an earlier one: getenv would find the first.
  for (const std::string& entry : extra) {
    // The key keeps its "=", so an entry for PATH replaces PATH and not PATHEXT. Each entry of
    // extra must hold an "=": without one, npos + 1 is 0 and the empty key would match all the
    // earlier entries.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& earlier) { return earlier.starts_with(key); });
    entries.push_back(entry);
  }
  return entries;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unchanged until execve. It is taken by non-const reference because execve wants char*, and the
// closing null marks the end of the list.
std::vector<char*> makePointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// What spawn needs for one program. arguments must not be empty, as its first entry names the
// program. The two non-blocking flags have an effect only with the pipe they belong to, and an
// empty logPath means /dev/null.
struct SpawnRequest {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  bool hasInputPipe = false;
  bool isInputNonBlocking = false;
  bool isInputClosed = false;
  bool hasOutputPipe = false;
  bool isOutputNonBlocking = false;
  std::string logPath;     // standard error, and standard output without a pipe or a path
  std::string outputPath;  // standard output without a pipe, when not the log
};

// Returns the program's path: as given when it has a slash, else the first match on the PATH of
// the environment it is to run in.
std::string findProgram(const std::string& name, const std::vector<std::string>& environment) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view directories = "/usr/bin:/bin";
  // The view points into the entry, which the caller's vector keeps alive during the search. If
  // there were several PATH entries the last would count, but makeEnvironment leaves only one of
  // those it is given in extra.
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) directories = std::string_view(entry).substr(5);
  }
  while (!directories.empty()) {
    // For "/a:/b", end is 2 and three characters go, which leaves "/b". There find gives npos, min
    // makes it the size 2, and the second min removes just those 2 characters, so the loop ends.
    const std::size_t end = std::min(directories.find(':'), directories.size());
    const std::string candidate = std::string(directories.substr(0, end)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    directories.remove_prefix(std::min(end + 1, directories.size()));
  }
  return {};
}

// Starts a program; on failure, error says why. The child is killed if the thread that started
// it dies (a crashed or killed test), so no server outlives its test run.
ChildProcess spawn(SpawnRequest request, std::string& error) {
  // Looked up before the fork, so that a missing program is reported by name in error instead of
  // as a child that exits with 127.
  const std::string program = findProgram(request.arguments[0], request.environment);
  if (program.empty()) {
    error = request.arguments[0] + " not found on PATH (is its package installed?)";
    return {};
  }
  // An end stays -1 when its pipe is not asked for; the code below and ChildProcess take a
  // negative descriptor as "none".
  int inputPipe[2] = {-1, -1};
  int outputPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children. A copy of a write end left in another
  // program would keep the reader from ever seeing the end of the input.
  if ((request.hasInputPipe && pipe2(inputPipe, O_CLOEXEC) != 0) ||
      (request.hasOutputPipe && pipe2(outputPipe, O_CLOEXEC) != 0)) {
    error = std::string("pipe: ") + std::strerror(errno);
    return {};
  }
  // O_NONBLOCK belongs to the open file description, which the child will share. Only the child's
  // end gets it; the test's end of the pipe is a description of its own and goes on blocking.
  if (request.isInputNonBlocking && inputPipe[0] >= 0) {
    fcntl(inputPipe[0], F_SETFL, fcntl(inputPipe[0], F_GETFL) | O_NONBLOCK);
  }
  if (request.isOutputNonBlocking && outputPipe[1] >= 0) {
    fcntl(outputPipe[1], F_SETFL, fcntl(outputPipe[1], F_GETFL) | O_NONBLOCK);
  }
  // An empty path falls back one step at a time: output goes to the log, and the log to /dev/null.
  const std::string log = request.logPath.empty() ? "/dev/null" : request.logPath;
  const std::string output = request.outputPath.empty() ? log : request.outputPath;
  // Both arrays are built before the fork because they allocate memory: in the child, a lock of
  // the allocator may be held by a thread that does not exist there.
  std::vector<char*> argv = makePointers(request.arguments);
  std::vector<char*> envp = makePointers(request.environment);
  // Read before the fork, for the child to compare with its getppid().
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come. The
    // child has another parent by now, which is how it can tell.
    if (getppid() != parent) _exit(127);
    // An ignored signal stays ignored across exec: the child gets SIGPIPE as a parent that does
    // not ignore it would hand it over, whatever this process does with it.
    signal(SIGPIPE, SIG_DFL);
    // Appending lets several programs share a log, as clients do with clients.log, and keeps what
    // a daemon wrote before a restart.
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int outputFd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The copies that dup2 makes are not close-on-exec, so these three survive execve, while the
    // descriptors they were made from close there.
    dup2(request.hasInputPipe ? inputPipe[0] : nullFd, STDIN_FILENO);
    dup2(request.hasOutputPipe ? outputPipe[1] : outputFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    // The program then starts with no descriptor 0 at all, which differs from reading an empty
    // /dev/null: the first file it opens gets the number 0. This holds with an input pipe too.
    if (request.isInputClosed) close(STDIN_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test. The parent has a started ChildProcess all the same, so this failure shows as exit
    // status 127 and not in error.
    _exit(127);
  }
  // These are the child's ends. If the test kept the write end of the output open, it would never
  // read an end of file when the child exits. They are closed after a failed fork as well.
  for (const int fd : {inputPipe[0], outputPipe[1]}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    for (const int fd : {inputPipe[1], outputPipe[0]}) {
      if (fd >= 0) close(fd);
    }
    return {};
  }
  // The process id and the test's two pipe ends now belong to the returned object, which closes
  // the pipes and reaps the process.
  return ChildProcess(pid, inputPipe[1], outputPipe[0]);
}

// Returns pw-cli's description of a null sink node as pipewire-pulse's module-null-sink makes it;
// object.linger keeps it after the pw-cli that made it exits. PipeWire 1.4 fails to negotiate a
// format with a node that names no rate (and its session manager loses its connection).
std::string makeNullSink(const std::string& name, const std::string& mediaClass) {
  return "{ factory.name=support.null-audio-sink node.name=" + name + " media.class=" + mediaClass +
         " object.linger=true audio.position=[FL FR] audio.rate=48000 }";
}

// Asks isDone until it holds; false when it does not within the start timeout.
bool pollUntil(const std::function<bool()>& isDone) {
  // isDone is asked at least once, and the deadline is looked at only between two calls. A slow
  // isDone can therefore overrun it: one runClient may itself take up to kClientTimeout.
  const auto deadline = Clock::now() + kStartTimeout;
  while (!isDone()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

bool waitForPath(const std::string& path) {
  return pollUntil([&] { return std::filesystem::exists(path); });
}

}  // namespace

RecorderOptions recorderWithId(const std::string& applicationId) {
  return {.clientProperties = {{"application.id", applicationId}}};
}

// Tells whether a fetched PipeWire is configured, not whether it is unpacked. start() checks the
// latter and names the script to run.
bool hasFetchedPipeWire() { return !kFetchedRoot.empty(); }

const char* readVersion(PipeWireBuild build) {
  return build == PipeWireBuild::system ? AIM_SYSTEM_PIPEWIRE_VERSION : kFetchedVersion;
}

// With a fetched PipeWire configured, {pulseAudio, pipeWire} gives four setups: one for
// pulseAudio, then for pipeWire the default one, the fetched server with the system's library, and
// the fetched server with its own. Otherwise there is one setup for each kind.
std::vector<ServerSetup> listSetups(const std::vector<ServerKind>& kinds) {
  std::vector<ServerSetup> setups;
  for (const ServerKind kind : kinds) {
    setups.push_back({.kind = kind});
    if (kind == ServerKind::pulseAudio || !hasFetchedPipeWire()) continue;
    for (const PipeWireBuild library : {PipeWireBuild::system, PipeWireBuild::fetched}) {
      setups.push_back({.kind = kind, .server = PipeWireBuild::fetched, .library = library});
    }
  }
  return setups;
}

// Dots become underscores so that the result can be part of an identifier. A server X.Y with a
// library X.Z gives "X_Y_Library_X_Z"; when both are X.Y it is just "X_Y".
std::string nameVersionsOf(const ServerSetup& setup) {
  if (setup.kind == ServerKind::pulseAudio) return "";
  const auto underscored = [](std::string version) {
    std::replace(version.begin(), version.end(), '.', '_');
    return version;
  };
  const std::string server = underscored(readVersion(setup.server));
  const std::string library = underscored(readVersion(setup.library));
  return server == library ? server : server + "_Library_" + library;
}

std::string nameOf(const ServerSetup& setup) {
  const std::string versions = nameVersionsOf(setup);
  return std::string(nameOf(setup.kind)) + (versions.empty() ? "" : "_" + versions);
}

// GoogleTest finds this function by its name in the type's own namespace and prints a setup with
// it, instead of the raw bytes.
void PrintTo(const ServerSetup& setup, std::ostream* out) {
  *out << nameOf(setup.kind);
  if (setup.kind != ServerKind::pulseAudio) {
    *out << " (PipeWire " << readVersion(setup.server) << ", libpipewire "
         << readVersion(setup.library) << ")";
  }
}

// Searches this process's memory map, so it tells what the dynamic loader really mapped, not what
// was asked for. The first libpipewire listed decides, and nullopt means that none is loaded.
std::optional<PipeWireBuild> readLoadedLibrary() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libpipewire-0.3.so") == std::string::npos) continue;
    // The test for an empty root is needed because find() matches an empty text at position 0,
    // which would make any library count as the fetched one.
    const bool isFetched = !kFetchedRoot.empty() && line.find(kFetchedRoot) != std::string::npos;
    return isFetched ? PipeWireBuild::fetched : PipeWireBuild::system;
  }
  return std::nullopt;
}

const char* readRecorderPath(bool isNative) {
  return isNative ? AIM_TEST_PW_RECORDER : AIM_TEST_RECORDER;
}

const char* readPortAudioRecorderPath() { return AIM_TEST_PORTAUDIO_RECORDER; }

const char* readStuckFusePath() { return AIM_TEST_STUCK_FUSE; }

const char* nameOf(ServerKind kind) {
  switch (kind) {
    case ServerKind::pulseAudio:
      return "PulseAudio";
    case ServerKind::pipeWire:
      return "PipeWire";
    case ServerKind::pipeWireNative:
      return "PipeWireNative";
  }
  // Reached only by a value outside the enumeration. Without a default case, the compiler can warn
  // when a new kind is left out of the switch.
  return "";
}

// Takes ownership of the process and both descriptors; -1 stands for a pipe that was not made.
ChildProcess::ChildProcess(pid_t pid, int input, int output)
    : processId(pid), inputFd(input), outputFd(output) {}

// The source is left with -1 throughout, so its destructor signals, reaps and closes nothing. A
// process must have one owner only, since its id can be given to another process once it is
// reaped.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : processId(std::exchange(other.processId, -1)),
      inputFd(std::exchange(other.inputFd, -1)),
      outputFd(std::exchange(other.outputFd, -1)),
      pending(std::move(other.pending)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far, which may take up to kStopGrace. The right side was evaluated
    // before, so when a result of spawnDaemon is assigned, the new program already runs while the
    // old one is being stopped.
    stop();
    processId = std::exchange(other.processId, -1);
    inputFd = std::exchange(other.inputFd, -1);
    outputFd = std::exchange(other.outputFd, -1);
    pending = std::move(other.pending);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// Asks the process to end and leaves the waiting to reap(), which kills it after kStopGrace. On a
// process already reaped it only closes the pipes that are still open, so calling it twice does no
// harm.
void ChildProcess::stop() {
  if (processId > 0) ::kill(processId, SIGCONT);  // a stopped process cannot act on SIGTERM
  if (processId > 0) ::kill(processId, SIGTERM);
  reap(kStopGrace);
}

// The process gets no chance to tidy up, so files such as its socket stay behind. It is reaped
// here too, hence no longer held afterwards.
void ChildProcess::kill() {
  if (processId > 0) ::kill(processId, SIGKILL);
  reap(kStopGrace);
}

void ChildProcess::signal(int number) const {
  // The leading :: reaches the system call, which the member function of the same name hides.
  // Nothing is reaped, so a process can be stopped with SIGSTOP and still be continued or waited
  // for later.
  if (processId > 0) ::kill(processId, number);
}

void ChildProcess::reap(milliseconds grace) {
  // The pipes go first: a child that waits for input sees its end, and one blocked on a full
  // output pipe gets an error rather than waiting on.
  closePipes();
  if (processId <= 0) return;
  const auto deadline = Clock::now() + grace;
  // With WNOHANG, 0 means that the child still runs. Its id (it was reaped just now) and -1 (there
  // is no such child) both end the loop.
  while (waitpid(processId, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(processId, SIGKILL);
      // This wait may block, as SIGKILL cannot be caught or ignored. Without it the child would
      // remain a zombie.
      waitpid(processId, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // From here on the id may belong to an unrelated process, so it must not be signalled or waited
  // for again.
  processId = -1;
}

void ChildProcess::closePipes() {
  // exchange() forgets the number as it is closed: the next open may reuse it, and a second close
  // would then hit another file.
  if (inputFd >= 0) close(std::exchange(inputFd, -1));
  if (outputFd >= 0) close(std::exchange(outputFd, -1));
}

// Returns the exit status, or -1 for a timeout, a death by signal or a process no longer held;
// signalNumber is non-zero only for the death by signal. After a timeout the process is still
// held. The output pipe stays open, so what the program wrote before its end can still be read.
int ChildProcess::waitForExit(milliseconds timeout, int* signalNumber) {
  const auto deadline = Clock::now() + timeout;
  if (signalNumber != nullptr) *signalNumber = 0;
  while (processId > 0) {
    int status = 0;
    const pid_t result = waitpid(processId, &status, WNOHANG);
    if (result == processId) {
      processId = -1;
      closeInput();
      if (signalNumber != nullptr && WIFSIGNALED(status)) *signalNumber = WTERMSIG(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A negative result means that there is no such child to wait for, so asking again would not
    // help.
    if (result < 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPollInterval);
  }
  return -1;
}

// Unlike waitForExit, this leaves the input pipe open as well, and it does not tell how the
// process ended. It returns false when the time runs out, but also when the process had been
// reaped before.
bool ChildProcess::reapKeepingPipes(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (processId > 0) {
    int status = 0;
    const pid_t result = waitpid(processId, &status, WNOHANG);
    if (result == processId) {
      processId = -1;
      return true;
    }
    if (result < 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPollInterval);
  }
  return false;
}

// Writes all the bytes in as many calls as it takes, blocking while the pipe is full. A reader
// that has gone shows as false only where this process ignores SIGPIPE; with the default action
// the signal would end the test itself.
bool ChildProcess::write(std::string_view bytes) const {
  if (inputFd < 0) return false;
  while (!bytes.empty()) {
    const ssize_t count = ::write(inputFd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(std::size_t(count));
  }
  return true;
}

bool ChildProcess::writeLine(std::string_view line) const {
  return write(std::string(line) + "\n");
}

// The child sees the end of its input once it has read what the pipe still holds.
void ChildProcess::closeInput() {
  if (inputFd >= 0) close(std::exchange(inputFd, -1));
}

// The child's next write then raises SIGPIPE, which spawn reset to its default action, or fails
// with EPIPE if the program ignores it. Lines already in pending can still be read.
void ChildProcess::closeOutput() {
  if (outputFd >= 0) close(std::exchange(outputFd, -1));
}

// Gives the next line without its newline. pending keeps what was read beyond it and is looked at
// first, so a line that is already there is returned even with no time left or after the pipe was
// closed. False means a timeout, the end of the output or a failed read; an unfinished last line
// then stays in pending.
bool ChildProcess::readLine(std::string& line, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    // The cast drops fractions, so less than a whole millisecond left counts as none, and poll is
    // never given 0 or a negative timeout, which would mean "wait forever".
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (outputFd < 0 || left.count() <= 0) return false;
    pollfd ready{.fd = outputFd, .events = POLLIN, .revents = 0};
    // A timeout and an interrupted poll both go back to the top, where the deadline decides
    // whether to go on.
    if (poll(&ready, 1, int(left.count())) <= 0) continue;
    char buffer[256];
    // poll has reported something, so this read does not block. It may bring part of a line or
    // several lines; a line longer than the buffer is gathered over several rounds.
    const ssize_t count = read(outputFd, buffer, sizeof(buffer));
    if (count <= 0) return false;
    pending.append(buffer, std::size_t(count));
  }
}

// Opens the process's standard output through /proc, which for a pipe gives one more writer on the
// same pipe. Being an open of its own, it can be non-blocking without changing the process's
// descriptor. fd is -1 when the open fails, as when the process is gone.
OutputFiller::OutputFiller(pid_t pid)
    : fd(open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(),
              O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}

// Until this closes, the pipe has a second writer, and its reader sees no end of file even after
// the process has exited.
OutputFiller::~OutputFiller() {
  if (fd >= 0) close(fd);
}

int OutputFiller::fill() const {
  // Exactly PIPE_BUF bytes with the newline, 4095 + 1 = 4096 on Linux. A non-blocking write to a
  // pipe of up to that size goes in whole or not at all, so the pipe takes whole filler lines
  // until one no longer fits, and count is the number of lines.
  const std::string line = std::string(PIPE_BUF - 1, 'f') + '\n';
  int count = 0;
  while (fd >= 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size())) ++count;
  return count;
}

int OutputFiller::countHeldBytes() const {
  int count = -1;
  // FIONREAD gives the bytes in the pipe that nobody has read yet. If the pipe was empty and
  // fill() returned 16, this gives 16 * 4096 = 65536. The result is -1 without a descriptor or
  // when the call fails.
  return fd >= 0 && ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Takes a line as readLine gives it, without the newline, hence PIPE_BUF - 1. A line that has
// other text mixed in, or that is cut short, does not count.
bool OutputFiller::isFillerLine(std::string_view line) {
  return line.size() == PIPE_BUF - 1 && line.find_first_not_of('f') == std::string_view::npos;
}

std::int64_t Recorder::waitUntilReady(milliseconds timeout) {
  const auto start = Clock::now();
  if (!child.readLine(lastLine, timeout)) {
    // readLine returns false for both cases, so the time that has passed tells them apart. The
    // text goes into lastLine, where a failed test can show it.
    lastLine = Clock::now() - start >= timeout ? "(no answer in time)" : "(ended without a word)";
    return -1;
  }
  if (!lastLine.starts_with("ready ")) return -1;
  // Skips the 6 characters of "ready ": the line "ready 1500" gives 1500.
  return std::strtoll(lastLine.c_str() + 6, nullptr, 10);
}

// Takes the next line as the answer to the command, so an earlier answer must have been read
// first. When another line comes, lastLine keeps it; when the command cannot be written, lastLine
// stays as it was. setPaused and closeStream work alike.
bool Recorder::setCorked(bool isCorked, milliseconds timeout) {
  return child.writeLine(isCorked ? "cork" : "uncork") && child.readLine(lastLine, timeout) &&
         lastLine == (isCorked ? "corked" : "uncorked");
}

bool Recorder::setPaused(bool isPaused, milliseconds timeout) {
  return child.writeLine(isPaused ? "pause" : "resume") && child.readLine(lastLine, timeout) &&
         lastLine == (isPaused ? "paused" : "resumed");
}

bool Recorder::closeStream(milliseconds timeout) {
  return child.writeLine("close") && child.readLine(lastLine, timeout) && lastLine == "closed";
}

// Opening is answered with a "ready" line like the one at the start, so the result is the new
// stream's stamp, or -1.
std::int64_t Recorder::openStream(milliseconds timeout) {
  return child.writeLine("open") ? waitUntilReady(timeout) : -1;
}

bool Recorder::waitUntilWaiting(milliseconds timeout) {
  return child.readLine(lastLine, timeout) && lastLine == "waiting";
}

// Unlike the commands above, this reads no answer: the recorder's next line is left for the caller
// to wait for.
bool Recorder::connect() { return child.writeLine("connect"); }

SoundServer::SoundServer(ServerKind kind) : SoundServer(ServerSetup{.kind = kind}) {}

SoundServer::SoundServer(ServerSetup setup) : serverSetup(setup) {
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array. On
  // failure directory stays empty, which start() reports, as a constructor has no error to return.
  char pattern[] = "/tmp/aim-sound-XXXXXX";
  if (mkdtemp(pattern) != nullptr) directory = pattern;
}

// Stops the processes in the reverse of the order they depend on each other, the bus last, so none
// is left running without what it needs. The directory goes once nothing writes logs or sockets
// into it.
SoundServer::~SoundServer() {
  pulseServer.stop();
  sessionManager.stop();
  protocol.stop();
  while (!daemons.empty()) {
    daemons.back().stop();
    daemons.pop_back();
  }
  if (!directory.empty()) {
    // The overload with an error code, since a removal that fails must not throw out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

// Returns a clause for each of the three servers that ended by itself, each opening with "; " so
// that it can follow a failure's message, and an empty text when there is none. The processes in
// daemons, such as the session bus, are not looked at.
std::string SoundServer::describeEndedDaemons() const {
  // The end of a log that tells why a daemon ended, as much as a failure's message can hold.
  constexpr std::size_t kLogTailBytes = 1024;
  // The names must be those given to spawnDaemon, which calls the log files after the programs.
  const std::pair<const ChildProcess*, const char*> watched[] = {
      {&protocol, serverSetup.kind == ServerKind::pulseAudio ? "pulseaudio" : "pipewire"},
      {&sessionManager, "wireplumber"},
      {&pulseServer, "pipewire-pulse"}};
  std::string description;
  for (const auto& [process, name] : watched) {
    if (!process->isStarted()) continue;
    // waitid with WNOHANG also returns 0 when the child still runs, and then leaves si_pid at 0.
    // That is why info starts zeroed and the id is compared.
    siginfo_t info{};
    // Looked at, not reaped: the server's own ending still reaps it.
    if (waitid(P_PID, id_t(process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != process->pid()) {
      continue;
    }
    // si_status holds the exit status after a normal exit, and otherwise the number of the signal.
    const std::string how = info.si_code == CLD_EXITED
                                ? "exited with status " + std::to_string(info.si_status)
                                : "ended on signal " + std::to_string(info.si_status);
    std::ifstream log(directory + "/" + name + ".log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // Of a log of 3000 bytes, the text from 3000 - 1024 = 1976 on is kept; a log of up to 1024
    // bytes is kept whole.
    description += std::string("; the server's ") + name + " (pid " +
                   std::to_string(process->pid()) + ") " + how + ", its log ending: " +
                   text.substr(text.size() > kLogTailBytes ? text.size() - kLogTailBytes : 0);
  }
  return description;
}

ChildProcess SoundServer::spawnDaemon(const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      std::string& error) {
  // Daemons take the build in serverSetup.server, while makeClientEnvironment takes the one in
  // serverSetup.library: this is where the two versions of a setup part ways.
  SpawnRequest request{.arguments = {program},
                       .environment = makeEnvironment(
                           directory, makeBuildEnvironment(serverSetup.server, /*isDaemon=*/true)),
                       .logPath = directory + "/" + program + ".log"};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  // PipeWire's daemons, on any kind (one may run beside PulseAudio).
  if (program != "pulseaudio") {
    // Simply appended, here and below, which works because makeEnvironment has dropped the
    // session's own values; getenv would find an earlier entry first.
    request.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + directory + "/bus");
    // An absolute remote is the only socket a PipeWire client tries: without it, libpipewire
    // falls back to the system's /run/pipewire while ours is down.
    request.environment.push_back("PIPEWIRE_REMOTE=" + directory + "/pipewire-0");
  }
  return spawn(std::move(request), error);
}

// Checks the directory and the fetched PipeWire before it starts anything, then brings up the bus
// for the PipeWire kinds and the sound server after it. What was started before a failure keeps
// running until the destructor, so its logs can be read meanwhile.
bool SoundServer::start(std::string& error) {
  if (directory.empty()) {
    error = "no temporary directory";
    return false;
  }
  const bool isFetchedUsed =
      serverSetup.server == PipeWireBuild::fetched || serverSetup.library == PipeWireBuild::fetched;
  if (isFetchedUsed && !isFetchedPipeWireUnpacked()) {
    error = std::string("PipeWire ") + kFetchedVersion + " is not unpacked in " +
            std::string(kFetchedRoot) + ": run scripts/fetch_pipewire.sh";
    return false;
  }
  if (serverSetup.kind != ServerKind::pulseAudio) {
    // The bus comes first because the PipeWire daemons are given its address. --nofork keeps it
    // the very process held here, so that stopping that one ends it. Its socket file is proof
    // enough, as no earlier bus has used this new directory.
    daemons.push_back(
        spawnDaemon("dbus-daemon",
                    {"--session", "--nofork", "--address=unix:path=" + directory + "/bus"}, error));
    if (!daemons.back().isStarted()) return false;
    if (!waitForPath(directory + "/bus")) {
      error = "dbus-daemon made no socket; see " + directory;
      return false;
    }
  }
  return startProtocolServer(error);
}

// Runs for the first start and for restart() alike, so it has to cope with processes, a socket and
// logs left by an earlier run.
bool SoundServer::startPipeWire(std::string& error) {
  // What is left of the last run: pipewire-pulse outlives its pipewire, refusing every client.
  pulseServer.stop();
  sessionManager.stop();
  protocol = spawnDaemon("pipewire", {}, error);
  if (!protocol.isStarted()) return false;
  // Its socket may be left from a pipewire that was killed: wait for an answer, not a file.
  if (!pollUntil([&] { return runClient({"pw-cli", "info", "0"}) == 0; })) {
    error = "pipewire did not answer; see " + directory;
    return false;
  }
  // Started after pipewire's socket exists, or it gives up at once and links nothing.
  sessionManager = spawnDaemon("wireplumber", {}, error);
  if (!sessionManager.isStarted()) return false;
  // Both branches end with the same devices, a source mic and a sink spk. With pipewire-pulse they
  // are loaded through pactl; the native kind runs no pipewire-pulse, so pw-cli makes them as
  // nodes.
  if (serverSetup.kind == ServerKind::pipeWire) {
    if (!startPipeWirePulse(error)) return false;
  } else {
    for (const auto& [name, mediaClass] :
         {std::pair{"mic", "Audio/Source/Virtual"}, std::pair{"spk", "Audio/Sink"}}) {
      if (runClient({"pw-cli", "create-node", "adapter", makeNullSink(name, mediaClass)}) != 0) {
        error = "pw-cli could not make a device; see " + directory;
        return false;
      }
    }
    if (!waitForNativeNodes({"mic", "spk"}, error)) return false;
  }
  // Comes last because the choice names devices that must be there for WirePlumber to apply it.
  return chooseDefaultDevices(error);
}

// WirePlumber takes a sink (its monitor) for the default source as readily as a source, and the
// one it takes first depends on the order the devices get ready in: under load it took spk, and
// clients that record from the default device recorded its monitor, which is no input. The
// defaults are chosen as a user chooses them, and waited for until WirePlumber applies them.
bool SoundServer::chooseDefaultDevices(std::string& error) const {
  const std::pair<std::string, std::string> kDefaults[] = {{"audio.source", "mic"},
                                                           {"audio.sink", "spk"}};
  for (const auto& [key, name] : kDefaults) {
    // The choice is written under default.configured.*, while the lambda below reads default.*,
    // the device in force. Finding the name there shows that WirePlumber has acted on the choice.
    if (runClient({"pw-metadata", "-n", "default", "0", "default.configured." + key,
                   "{ \"name\": \"" + name + "\" }", "Spa:String:JSON"}) != 0) {
      error = "pw-metadata could not choose the default " + key + "; see " + directory;
      return false;
    }
  }
  const auto isApplied = [&](const std::string& key, const std::string& name) {
    std::string listing;
    if (runClient({"pw-metadata", "-n", "default", "0", "default." + key}, &listing) != 0) {
      return false;
    }
    // Without spaces the comparison does not depend on how the JSON is laid out: { "name": "mic" }
    // and {"name":"mic"} both match.
    std::erase(listing, ' ');
    return listing.find("value:'{\"name\":\"" + name + "\"}'") != std::string::npos;
  };
  // Both defaults must hold in the same round, so a change of one while the other is awaited does
  // not go unnoticed.
  if (!pollUntil([&] {
        return std::all_of(std::begin(kDefaults), std::end(kDefaults),
                           [&](const auto& entry) { return isApplied(entry.first, entry.second); });
      })) {
    error = "WirePlumber did not apply the default devices; logs in " + directory;
    return false;
  }
  return true;
}

bool SoundServer::waitForNativeNodes(const std::vector<std::string>& names,
                                     std::string& error) const {
  if (!pollUntil([&] {
        std::string nodes;
        return runClient({"pw-cli", "ls", "Node"}, &nodes) == 0 &&
               std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                 // The closing quote is part of the search, so "mic" is not taken as found when
                 // only a node "mic2" exists.
                 return nodes.find("node.name = \"" + name + "\"") != std::string::npos;
               });
      })) {
    error = "PipeWire did not make its devices; logs in " + directory;
    return false;
  }
  return true;
}

bool SoundServer::startProtocolServer(std::string& error) {
  if (serverSetup.kind != ServerKind::pulseAudio) return startPipeWire(error);
  // -n skips the default script, so only the modules named here are loaded. --daemonize=no keeps
  // the server the process held here, and the two exit options keep it up when it has no clients
  // or when one asks it to exit. Its log goes to standard error, which spawnDaemon sends to
  // pulseaudio.log.
  protocol =
      spawnDaemon("pulseaudio",
                  {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--log-target=stderr", "-L", "module-native-protocol-unix", "-L",
                   "module-null-sink sink_name=spk", "-L", "module-null-source source_name=mic"},
                  error);
  return protocol.isStarted() && waitForDevices(error);
}

bool SoundServer::startPipeWirePulse(std::string& error) {
  pulseServer = spawnDaemon("pipewire-pulse", {}, error);
  if (!pulseServer.isStarted()) return false;
  // Waits for an answer rather than a socket file, which may be left from an earlier run; the
  // modules below can only be loaded once the server answers.
  if (!pollUntil([&] { return runClient({"pactl", "info"}) == 0; })) {
    error = "pipewire-pulse did not answer; see " + directory + "/pipewire-pulse.log";
    return false;
  }
  // The media class makes the first of these null sinks a virtual source, though its name is still
  // given as sink_name.
  if (runClient({"pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
                 "sink_name=mic"}) != 0 ||
      runClient({"pactl", "load-module", "module-null-sink", "sink_name=spk"}) != 0) {
    error = "pipewire-pulse did not load the null devices";
    return false;
  }
  return waitForDevices(error);
}

bool SoundServer::waitForDevices(std::string& error) const {
  // The short listing separates its columns with tabs, so the tabs around a name match it whole:
  // "spk.monitor" does not pass for "spk". The monitor is awaited too, since it is listed as a
  // source of its own.
  if (!pollUntil([&] {
        std::string sources;
        std::string sinks;
        return runClient({"pactl", "list", "short", "sources"}, &sources) == 0 &&
               runClient({"pactl", "list", "short", "sinks"}, &sinks) == 0 &&
               sources.find("\tmic\t") != std::string::npos &&
               sources.find("\tspk.monitor\t") != std::string::npos &&
               sinks.find("\tspk\t") != std::string::npos;
      })) {
    error = nameOf(serverSetup) + " did not get ready; logs in " + directory;
    return false;
  }
  return true;
}

// Kills the protocol server only. The session manager and pipewire-pulse are left as a real crash
// would leave them, until startPipeWire stops them.
void SoundServer::crash() { protocol.kill(); }

// End the old server first, as crash() does: the new one is spawned before the assignment to
// protocol stops an old one. The session bus and the directory are kept, so clients find the new
// server at the same paths.
bool SoundServer::restart(std::string& error) { return startProtocolServer(error); }

ChildProcess& SoundServer::protocolServer() { return protocol; }

std::vector<pid_t> SoundServer::readProcessIds() const {
  std::vector<pid_t> pids;
  for (const ChildProcess* process : {&protocol, &sessionManager, &pulseServer}) {
    if (process->isStarted()) pids.push_back(process->pid());
  }
  // daemons holds the session bus and what startPipeWireWithoutDevices started, which the three
  // members above do not cover.
  for (const ChildProcess& daemon : daemons) {
    if (daemon.isStarted() && std::find(pids.begin(), pids.end(), daemon.pid()) == pids.end()) {
      pids.push_back(daemon.pid());
    }
  }
  return pids;
}

// Points libpulse and libpipewire inside the test itself to this server. Call it before either
// library starts and while no other thread may read the environment, as setenv is not thread-safe.
// The changes stay after the server is gone.
void SoundServer::useFromThisProcess() const {
  setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
  setenv("HOME", directory.c_str(), 1);
  // The installed applications are the test's own, as for its clients.
  setenv("XDG_DATA_HOME", (directory + "/.local/share").c_str(), 1);
  setenv("XDG_DATA_DIRS", (directory + "/share").c_str(), 1);
  // Naming the socket keeps libpulse from falling back to any other server while ours is down.
  setenv("PULSE_SERVER", ("unix:" + directory + "/pulse/native").c_str(), 1);
  // Properties set in the shell that runs the tests would otherwise be added to the test's own
  // clients.
  unsetenv("PULSE_PROP");
  // Likewise for libpipewire, which would fall back to /run/pipewire.
  setenv("PIPEWIRE_REMOTE", (directory + "/pipewire-0").c_str(), 1);
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("PIPEWIRE_PROPS");
  // Read when libpipewire starts, unlike the library path: the fetched library with the
  // system's plugins and modules would not run.
  unsetenv("SPA_PLUGIN_DIR");
  unsetenv("PIPEWIRE_MODULE_DIR");
  // Only the two variables unset above are taken over; a new LD_LIBRARY_PATH would come too late
  // for the loader of a running process. For the system's build the list is empty and both stay
  // unset.
  for (const std::string& entry : makeBuildEnvironment(serverSetup.library, false)) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "SPA_PLUGIN_DIR" || name == "PIPEWIRE_MODULE_DIR") {
      // Skips the name and its "=" to pass the value alone.
      setenv(name.c_str(), entry.c_str() + name.size() + 1, 1);
    }
  }
}

std::vector<std::string> SoundServer::makeClientEnvironment(
    const std::vector<std::string>& extra) const {
  // The order matters, as makeEnvironment lets a later entry replace an earlier one: the caller's
  // extra entries win over the sockets, and those over the build's.
  std::vector<std::string> entries = makeBuildEnvironment(serverSetup.library, false);
  entries.insert(entries.end(), {"PULSE_SERVER=unix:" + readPulseSocketPath(),
                                 "PIPEWIRE_REMOTE=" + readPipeWireSocketPath()});
  entries.insert(entries.end(), extra.begin(), extra.end());
  return makeEnvironment(directory, entries);
}

ChildProcess SoundServer::startClient(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& extraEnvironment) const {
  return startProgram(arguments, {.extraEnvironment = extraEnvironment});
}

ChildProcess SoundServer::startProgram(const std::vector<std::string>& arguments,
                                       const ProgramOptions& options) const {
  // This text is dropped: a caller learns that the program did not start only from the returned
  // object.
  std::string error;
  // The wrapper comes first and so becomes the program that is started: {"nice", "-n", "5"} around
  // {"rec"} runs "nice -n 5 rec". findProgram then looks up nice, and the process id held is the
  // one nice was started with.
  std::vector<std::string> command = options.wrapper;
  command.insert(command.end(), arguments.begin(), arguments.end());
  return spawn(
      {.arguments = command,
       .environment = makeClientEnvironment(options.extraEnvironment),
       .hasInputPipe = options.hasInputPipe,
       .isInputNonBlocking = options.isInputNonBlocking,
       .isInputClosed = options.isInputClosed,
       .hasOutputPipe = options.outputPath.empty(),
       .isOutputNonBlocking = options.isOutputNonBlocking,
       .logPath = options.errorPath.empty() ? directory + "/clients.log" : options.errorPath,
       .outputPath = options.outputPath},
      error);
}

ChildProcess SoundServer::startLinkWatch(const std::string& nodeName) const {
  return startProgram({AIM_TEST_LINK_WATCH, nodeName}, {});
}

Recorder SoundServer::startRecorder(const RecorderOptions& options) const {
  std::vector<std::string> arguments = options.wrapper;
  // The program comes right after the wrapper, followed by its options, so that the wrapper passes
  // them on.
  arguments.insert(arguments.end(), {options.program.empty() ? AIM_TEST_RECORDER : options.program,
                                     "--device", options.device});
  for (const auto& [key, value] : options.clientProperties) {
    arguments.insert(arguments.end(), {"--client-property", key + "=" + value});
  }
  for (const auto& [key, value] : options.clientPropertyBytes) {
    std::string hex;
    // Hexadecimal because a command argument cannot carry a zero byte. The bytes are read as
    // unsigned, or one above 127 would be negative and index before kDigits: 0xe9 gives 0xe9 >> 4
    // = 14, "e", and 0xe9 & 15 = 9, "9".
    for (const unsigned char byte : value) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += {kDigits[byte >> 4], kDigits[byte & 15]};
    }
    arguments.insert(arguments.end(), {"--client-property-hex", key + "=" + hex});
  }
  for (const auto& [key, value] : options.streamProperties) {
    arguments.insert(arguments.end(), {"--stream-property", key + "=" + value});
  }
  if (options.isPeakDetect) arguments.emplace_back("--peak-detect");
  if (options.isCorked) arguments.emplace_back("--corked");
  if (options.isConnectingOnCommand) arguments.emplace_back("--connect-on-command");
  return Recorder(startClient(arguments));
}

// Returns true only once the server lists the source, so a recorder can be started on it right
// away.
bool SoundServer::addSource(const std::string& name, std::string& error) {
  if (serverSetup.kind == ServerKind::pipeWireNative) {
    if (runClient({"pw-cli", "create-node", "adapter",
                   makeNullSink(name, "Audio/Source/Virtual")}) != 0) {
      error = "could not make a source " + name;
      return false;
    }
    return waitForNativeNodes({name}, error);
  }
  // PulseAudio has a module for null sources; for pipewire-pulse a null sink gets the media class
  // of a virtual source, as for mic in startPipeWirePulse.
  const std::vector<std::string> load =
      serverSetup.kind == ServerKind::pulseAudio
          ? std::vector<std::string>{"pactl", "load-module", "module-null-source",
                                     "source_name=" + name}
          : std::vector<std::string>{"pactl", "load-module", "module-null-sink",
                                     "media.class=Audio/Source/Virtual", "sink_name=" + name};
  if (runClient(load) != 0) {
    error = "could not load a source " + name;
    return false;
  }
  if (!pollUntil([&] {
        std::string sources;
        return runClient({"pactl", "list", "short", "sources"}, &sources) == 0 &&
               sources.find("\t" + name + "\t") != std::string::npos;
      })) {
    error = "the source " + name + " was not listed in time";
    return false;
  }
  return true;
}

Recorder SoundServer::startNativeRecorder(const NativeRecorderOptions& options) const {
  std::vector<std::string> arguments = options.wrapper;
  arguments.insert(arguments.end(),
                   {options.program.empty() ? AIM_TEST_PW_RECORDER : options.program, "--target",
                    options.target});
  for (const auto& [key, value] : options.clientProperties) {
    arguments.insert(arguments.end(), {"--client-property", key + "=" + value});
  }
  for (const auto& [key, value] : options.streamProperties) {
    arguments.insert(arguments.end(), {"--stream-property", key + "=" + value});
  }
  if (options.isLevelMeter) arguments.emplace_back("--level-meter");
  if (options.isSinkCapture) arguments.emplace_back("--capture-sink");
  if (options.isPaused) arguments.emplace_back("--paused");
  return Recorder(startClient(arguments));
}

Recorder SoundServer::startJackRecorder(const std::string& device,
                                        const std::vector<std::string>& extraEnvironment) const {
  if (serverSetup.library == PipeWireBuild::system) {
    return Recorder(
        startClient({"pw-jack", AIM_TEST_JACK_RECORDER, "--device", device}, extraEnvironment));
  }
  // What pw-jack does, for the fetched PipeWire: its own pw-jack would put the system's PipeWire
  // JACK library first.
  const std::string library = readFetchedLibraryDirectory();
  // This entry replaces the LD_LIBRARY_PATH that makeBuildEnvironment gives, so it must repeat the
  // plain library directory. The jack folder stands first, for its libjack to be found before any
  // other.
  std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + library +
                                          "/pipewire-0.3/jack:" + library};
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  return Recorder(startClient({AIM_TEST_JACK_RECORDER, "--device", device}, environment));
}

Recorder SoundServer::startPortAudioRecorder(
    const std::vector<std::string>& extraEnvironment, const std::vector<std::string>& wrapper,
    const std::vector<std::string>& pythonArguments) const {
  // ALSA's default device as the pulse plugin (libasound2-plugins), whatever the system's own
  // ALSA configuration makes it: clients read this from their HOME, the runtime directory.
  std::ofstream(directory + "/.asoundrc") << "pcm.!default { type pulse }\n"
                                             "ctl.!default { type pulse }\n";
  // Debian's Python, which has PyAudio, rather than whichever python3 comes first on PATH.
  std::vector<std::string> arguments = wrapper;
  arguments.emplace_back("/usr/bin/python3");
  // Arguments that are given take the place of the recorder's script, so they must name what
  // Python is to run.
  if (pythonArguments.empty()) {
    arguments.emplace_back(AIM_TEST_PORTAUDIO_RECORDER);
  } else {
    arguments.insert(arguments.end(), pythonArguments.begin(), pythonArguments.end());
  }
  return Recorder(startClient(arguments, extraEnvironment));
}

// Runs the command, watches hasMoved for up to kMoveRetry, and runs it again, until kMoveTimeout
// is over. A command that fails ends the attempt at once, without a retry.
bool SoundServer::moveUntil(const std::vector<std::string>& command,
                            const std::function<bool()>& hasMoved) const {
  const auto deadline = Clock::now() + kMoveTimeout;
  while (Clock::now() < deadline) {
    if (runClient(command) != 0) return false;
    // Capped at the deadline, so that the last round does not watch beyond it.
    const auto askAgain = std::min(deadline, Clock::now() + kMoveRetry);
    while (Clock::now() < askAgain) {
      if (hasMoved()) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  return false;
}

// Links name their ends by id only, so both names are turned into ids first. A node or source that
// is not there counts as not linked.
bool SoundServer::isLinkedFrom(const std::string& node, const std::string& source) const {
  const std::optional<std::string> nodeId = findNodeId(node);
  const std::optional<std::string> sourceId = findNodeId(source);
  std::string dump;
  // Links only: an older pw-dump writes some parameters of a newer server's nodes as no JSON.
  if (!nodeId.has_value() || !sourceId.has_value() ||
      runClient({"pw-dump", "PipeWire:Interface:Link"}, &dump) != 0) {
    return false;
  }
  // The last argument turns exceptions off: text that is no JSON gives a discarded value, which is
  // no array and so yields false below.
  const nlohmann::json links = nlohmann::json::parse(dump, nullptr, false);
  if (!links.is_array()) return false;
  // findNodeId returns text, so the numbers are compared as text. A link without an id gives "-1",
  // which matches no node. A link in another state than "active" does not count, even between the
  // right nodes.
  return std::any_of(links.begin(), links.end(), [&](const nlohmann::json& link) {
    return std::to_string(link.value("/info/output-node-id"_json_pointer, -1)) == *sourceId &&
           std::to_string(link.value("/info/input-node-id"_json_pointer, -1)) == *nodeId &&
           link.value("/info/state"_json_pointer, std::string()) == "active";
  });
}

std::vector<ChildProcess> SoundServer::startBusyLoops(int count) const {
  std::vector<ChildProcess> loops;
  // Each loop keeps one processor busy using nothing but shell built-ins. It runs until its
  // ChildProcess is stopped or destroyed, so the caller must keep the vector for as long as the
  // load is wanted.
  for (int i = 0; i < count; ++i) loops.push_back(startClient({"sh", "-c", "while :; do :; done"}));
  return loops;
}

ChildProcess SoundServer::startSlowRelay(const std::string& listenPath,
                                         const std::string& serverPath,
                                         std::chrono::milliseconds delay) const {
  ChildProcess relay = startProgram(
      {AIM_TEST_SLOW_RELAY, listenPath, serverPath, std::to_string(delay.count())}, {});
  std::string line;
  // The relay says "ready" once it listens, so clients can connect as soon as this returns. On any
  // other outcome it is stopped, and the caller gets an object that holds no process.
  if (!relay.readLine(line, kStartTimeout) || line != "ready") relay.stop();
  return relay;
}

std::optional<std::string> SoundServer::findNodeId(const std::string& name) const {
  std::string listing;
  if (runClient({"pw-cli", "ls", "Node"}, &listing) != 0) return std::nullopt;
  // Each object opens with "\tid <ID>, type PipeWire:Interface:Node/3", its properties follow.
  constexpr std::string_view kIdPrefix = "\tid ";
  std::optional<std::string> current;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // In "\tid 42, type ..." the prefix takes 4 characters and the comma stands at 6, so the 6 - 4
    // = 2 characters from 4 on are taken: "42".
    if (line.starts_with(kIdPrefix))
      current = line.substr(kIdPrefix.size(), line.find(',') - kIdPrefix.size());
    // The name belongs to the id line read last. The first node of that name wins if there are
    // several.
    if (current.has_value() && line.find("node.name = \"" + name + "\"") != std::string::npos) {
      return current;
    }
  }
  return std::nullopt;
}

bool SoundServer::startPipeWireWithoutDevices(std::string& error) {
  // Both go into daemons rather than protocol, so crash(), restart() and describeEndedDaemons do
  // not touch them. No session manager is started, so nothing here links nodes or chooses
  // defaults.
  const std::pair<const char*, std::vector<std::string>> steps[] = {
      {"dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + directory + "/bus"}},
      {"pipewire", {}}};
  const char* sockets[] = {"/bus", "/pipewire-0"};
  // steps and sockets run in parallel, so a new step needs its socket at the same index. Each
  // socket is awaited before the next program starts, as pipewire is given the address of the bus.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    daemons.push_back(spawnDaemon(steps[i].first, steps[i].second, error));
    if (!daemons.back().isStarted()) return false;
    if (!waitForPath(directory + sockets[i])) {
      error = std::string(steps[i].first) + " made no socket; see " + directory;
      return false;
    }
  }
  return true;
}

// Returns the exit status, or -1 when the program could not start, ended on a signal or ran longer
// than kClientTimeout. output is left untouched when it could not start, and is otherwise set
// whatever the status.
int SoundServer::runClient(const std::vector<std::string>& arguments, std::string* output) const {
  std::string error;
  ChildProcess child = spawn({.arguments = arguments,
                              .environment = makeClientEnvironment(),
                              .hasOutputPipe = true,
                              .logPath = directory + "/clients.log"},
                             error);
  if (!child.isStarted()) return -1;
  std::string line;
  std::string text;
  const auto deadline = Clock::now() + kClientTimeout;
  // The output is read to its end before the wait for the exit: a program that writes more than
  // the pipe holds would block until someone reads. One deadline covers both phases. Only whole
  // lines are gathered.
  while (child.readLine(line, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))) {
    text += line + "\n";
  }
  // With no time left this still looks once, so a program that has just exited gets its real
  // status. One that still runs is stopped when child goes out of scope.
  const int status =
      child.waitForExit(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  if (output != nullptr) *output = text;
  return status;
}

}  // namespace aim::testing
