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

std::optional<std::string> nameFromProcess(const DeclaredIdentity& declared,
                                           const ProcessFacts& process,
                                           const DesktopIndex& installed) {
  const std::string& executable = process.executable;
  // Its sandbox: what PipeWire and the desktop portal read too.
  if (isWritableName(process.flatpakId)) return process.flatpakId;
  if (const auto snap = readSnapUnit(process.unit)) {
    std::string app = snap->snap + "_" + snap->app;
    if (!installed.isInstalled(app)) app = snap->snap;
    if (isWritableName(app)) return app;
  }
  // The launcher's unit names what the launcher started: the unit's first program (a wrapper
  // script may have become the browser whose child records), unless that program runs the scripts
  // of others too, or a program the unit's entry launches. Anything else in the unit (a program a
  // terminal or an editor started) is named as if it were in none.
  if (const auto unitId = readLauncherUnitId(process.unit);
      unitId.has_value() && installed.isInstalled(*unitId) && isWritableName(*unitId)) {
    const bool isOrigin = !executable.empty() && executable == process.unitOriginExecutable &&
                          !installed.doesRunScriptsWith(*unitId, executable);
    if (isOrigin || installed.doesLaunch(*unitId, process)) return unitId;
  }
  const bool isDeclaredWritable = isWritableName(declared.id);
  if (isDeclaredWritable && installed.doesLaunch(declared.id, process)) return declared.id;
  if (const auto launcher = installed.findOnlyLauncher(process);
      launcher.has_value() && isWritableName(*launcher)) {
    return std::string(*launcher);
  }
  if (isDeclaredWritable && !installed.isInstalled(declared.id)) return declared.id;
  if (const std::string_view name = readBaseName(executable); isWritableName(name)) {
    return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

bool isWritableName(std::string_view text) {
  return !text.empty() && text.size() <= kMaxBundleIdBytes &&
         text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

std::string chooseApplicationName(const DeclaredIdentity& declared, const ProcessFacts* process,
                                  const DesktopIndex& installed) {
  if (process != nullptr) {
    if (auto name = nameFromProcess(declared, *process, installed)) return std::move(*name);
  } else if (!declared.id.empty()) {
    // A value present but no name keeps a less trusted one from standing in for it.
    if (!isWritableName(declared.id)) return {};
    if (!installed.isInstalled(declared.id)) return declared.id;
  }
  // Hiding its process must not let a client take another application's name: its executable's
  // name, its own word, is what is left.
  return isWritableName(declared.binary) ? declared.binary : std::string();
}

}  // namespace aim::naming
