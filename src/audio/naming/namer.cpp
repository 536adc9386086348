#include "audio/naming/namer.h"

#include <unistd.h>

#include "audio/naming/desktop_reader.h"
#include "frame/passing_thread.h"

#include <memory>
#include <utility>

namespace aim::naming {
namespace {

// Processes whose kind (PipeWire's pulse server or not) is remembered; more are forgotten.
constexpr std::size_t kMostRememberedServers = 64;

std::string_view readBaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SystemNamer::SystemNamer(ProcessFiles files, std::function<const DesktopIndex&()> readInstalled,
                         uid_t user, bool mayUsePids)
    : files(std::move(files)),
      readInstalled(std::move(readInstalled)),
      user(user),
      mayUsePids(mayUsePids) {}

bool SystemNamer::isPulseServer(const ProcessStatus& status) {
  const auto known = pulseServers.find(status.pid);
  if (known != pulseServers.end() && known->second.first == status.startedAt) {
    return known->second.second;
  }
  if (pulseServers.size() >= kMostRememberedServers) pulseServers.clear();
  const bool isServer = isPipeWirePulseServer(files, status);
  pulseServers.insert_or_assign(status.pid, std::pair(status.startedAt, isServer));
  return isServer;
}

std::optional<ProcessStatus> SystemNamer::findDeclaredProcess(const ClientFacts& facts) {
  const std::optional<pid_t> pid = readPid(facts.declaredProcessId);
  if (!pid.has_value()) return std::nullopt;
  const std::string& binary = facts.declared.binary;
  // The declared pid checks out: the process is the user's, runs the declared program, and was
  // there before its client.
  const auto isDeclared = [&](const ProcessStatus& status) {
    return status.uid == user && !binary.empty() && readBaseName(status.executable) == binary &&
           status.startedAt <= facts.appearedAt;
  };
  if (auto status = readProcessStatus(files, *pid); status.has_value() && isDeclared(*status)) {
    return status;
  }
  // A Flatpak application declares its pid inside its sandbox.
  if (binary.empty()) return std::nullopt;
  const std::optional<pid_t> instance = findFlatpakInstance(files, *pid, binary, user);
  if (!instance.has_value()) return std::nullopt;
  auto status = readProcessStatus(files, *instance);
  if (!status.has_value() || !isDeclared(*status)) return std::nullopt;
  return status;
}

std::optional<ProcessStatus> SystemNamer::findProcess(const ClientFacts& facts) {
  if (!mayUsePids) return std::nullopt;
  if (!facts.isNative) return findDeclaredProcess(facts);
  const std::optional<pid_t> pid = readPid(facts.connectedProcessId);
  if (!pid.has_value()) return std::nullopt;
  auto status = readProcessStatus(files, *pid);
  // Gone, or a later process under the same pid: the connection was handed on.
  if (!status.has_value() || status->startedAt > facts.appearedAt) return std::nullopt;
  if (isPulseServer(*status)) return findDeclaredProcess(facts);
  if (status->uid != user) return std::nullopt;
  return status;
}

std::string SystemNamer::nameApplication(const ClientFacts& declaredFacts) {
  // libpulse declares the executable's link as it reads at connection: a program upgraded while
  // it runs declares "firefox-esr (deleted)". Taken as its process's own link is taken.
  ClientFacts facts = declaredFacts;
  facts.declared.binary = std::string(removeDeletedMark(facts.declared.binary));
  std::lock_guard lock(mutex);
  const std::optional<ProcessStatus> status = findProcess(facts);
  const std::optional<ProcessFacts> process =
      status.has_value() ? std::optional(readProcessFacts(files, *status)) : std::nullopt;
  return chooseApplicationName(facts.declared, process.has_value() ? &*process : nullptr,
                               readInstalled());
}

namespace {

// The live backends' namer: made whole at its first use, so that a monitor that never sees a
// recorder reads no desktop entry and no /proc file. Threading: any thread; calls are serialised
// (the first one makes it under the lock; the system namer serialises the rest).
class DeferredSystemNamer final : public ApplicationNamer {
 public:
  std::string nameApplication(const ClientFacts& facts) override {
    std::call_once(made, [this] {
      installed = std::make_unique<InstalledApplications>(readDesktopVariables());
      // Inside a sandbox of its own the monitor's pids are not the server's: it uses none.
      const bool isSandboxed = access("/.flatpak-info", F_OK) == 0;
      namer = std::make_unique<SystemNamer>(
          readSystemProcessFiles(), [this]() -> const DesktopIndex& { return installed->read(); },
          geteuid(), !isSandboxed);
    });
    // Naming reads /proc, mount tables and folders a call or two deep in buffers of their own:
    // on the connection's thread, which lives as long as the connection, those pages would stay.
    std::string name;
    runOnPassingThread([&] { name = namer->nameApplication(facts); });
    return name;
  }

 private:
  std::once_flag made;
  std::unique_ptr<InstalledApplications> installed;
  std::unique_ptr<SystemNamer> namer;
};

}  // namespace

ApplicationNamer& readSystemNamer() {
  // Never destroyed: connection threads may name clients until the process ends.
  static auto* const namer = new DeferredSystemNamer();
  return *namer;
}

}  // namespace aim::naming
