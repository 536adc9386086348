#include "audio/pulse/pulse_library.h"

#include <dlfcn.h>

namespace aim::pulse {
namespace {

// The library's run-time name, with the major version whose interface the table is built on.
constexpr char kLibraryName[] = "libpulse.so.0";

const PulseLibrary* openLibrary() {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static PulseLibrary library;
  bool isComplete = true;
#define AIM_PULSE_LOAD(name)                                                \
  library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  isComplete = isComplete && library.name != nullptr;
  AIM_PULSE_FUNCTIONS(AIM_PULSE_LOAD)
#undef AIM_PULSE_LOAD
  // An incomplete library stays loaded: unloading a library that may have started its own
  // threads or registered handlers is not safe, and it is never looked at again.
  return isComplete ? &library : nullptr;
}

}  // namespace

const PulseLibrary* loadPulseLibrary() {
  static const PulseLibrary* const library = openLibrary();
  return library;
}

}  // namespace aim::pulse
