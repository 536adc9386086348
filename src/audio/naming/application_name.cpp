#include "audio/naming/application_name.h"

#include <optional>

#include "audio/naming/units.h"
#include "audio/queries.h"
#include "frame/unicode.h"

namespace aim::naming {
namespace {

std::string_view readBaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns the name of a snap's application, when the process is one of the snap's own programs:
// a unit of snapd's name alone is anyone's to make.
std::optional<std::string> nameSnap(const ProcessFacts& process, const DesktopIndex& installed) {
  const auto snap = readSnapUnit(process.unit);
  if (!snap.has_value()) return std::nullopt;
  const std::string& executable =
      process.executable.empty() ? process.sandboxExecutable : process.executable;
  if (!executable.starts_with("/snap/" + snap->snap + "/")) return std::nullopt;
  std::string app = snap->snap + "_" + snap->app;
  if (!installed.isInstalled(app)) app = snap->snap;
  return isWritableName(app) ? std::optional(std::move(app)) : std::nullopt;
}

// Returns the name that a process whose executable is known gives.
std::optional<std::string> nameByExecutable(const DeclaredIdentity& declared,
                                            const ProcessFacts& process,
                                            const DesktopIndex& installed) {
  const std::string& executable = process.executable;
  // The launcher's unit names what the launcher started: the unit's first program (a wrapper
  // script may have become the browser whose child records), unless that program runs the scripts
  // of others too, or a program the unit's entry launches. Anything else in the unit (a program a
  // terminal or an editor started) is named as if it were in none.
  if (const auto unitId = readLauncherUnitId(process.unit);
      unitId.has_value() && installed.isInstalled(*unitId) && isWritableName(*unitId)) {
    const bool isOrigin = executable == process.unitOriginExecutable &&
                          !installed.doesRunScriptsWith(*unitId, executable);
    if (isOrigin || installed.doesLaunch(*unitId, process)) return unitId;
  }
  if (isWritableName(declared.id) && installed.doesLaunch(declared.id, process)) return declared.id;
  if (const auto launcher = installed.findOnlyLauncher(process);
      launcher.has_value() && isWritableName(*launcher)) {
    return std::string(*launcher);
  }
  if (isWritableName(declared.id) && !installed.hasEntryFile(declared.id)) return declared.id;
  const std::string_view name = readBaseName(executable);
  if (!isWritableName(name)) return std::nullopt;
  // A program's name is its own unless an application has that ID: then only that application's
  // program (its entry launches it, shown or not) or the system's (Debian's Chromium, whose entry
  // runs a wrapper script) takes it. Any other is named by its path, which no ID can be: a copy
  // saved as ~/.local/bin/firefox-esr passes for nobody.
  if (!installed.hasEntryFile(name) || process.isSystemExecutable ||
      installed.doesLaunch(name, process)) {
    return std::string(name);
  }
  if (isWritableName(executable)) return executable;
  return std::nullopt;
}

// Returns the name that only the client's word gives: a declared ID that no entry file has, else
// its executable's name, marked as unconfirmed where it would pass for an application.
std::string nameByDeclaration(const DeclaredIdentity& declared, const DesktopIndex& installed) {
  if (!declared.id.empty()) {
    // A value present but no name keeps a less trusted one from standing in for it.
    if (!isWritableName(declared.id)) return {};
    if (!installed.hasEntryFile(declared.id)) return declared.id;
  }
  if (!isWritableName(declared.binary)) return {};
  if (!installed.hasEntryFile(declared.binary)) return declared.binary;
  std::string marked = std::string(kUnconfirmedPrefix) + declared.binary;
  return isWritableName(marked) ? marked : std::string();
}

}  // namespace

bool isWritableName(std::string_view text) {
  return !text.empty() && text.size() <= kMaxBundleIdBytes &&
         text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

std::string chooseApplicationName(const DeclaredIdentity& declared, const ProcessFacts* process,
                                  const DesktopIndex& installed) {
  if (process != nullptr) {
    // Its sandbox: what PipeWire and the desktop portal read too.
    if (isWritableName(process->flatpakId)) return process->flatpakId;
    if (auto snap = nameSnap(*process, installed)) return std::move(*snap);
    if (!process->executable.empty()) {
      if (auto name = nameByExecutable(declared, *process, installed)) return std::move(*name);
    }
  }
  return nameByDeclaration(declared, installed);
}

}  // namespace aim::naming
