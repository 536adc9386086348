#include "audio/pipewire/pipewire_library.h"

#include <dlfcn.h>

#include <cstdarg>

namespace aim::pipewire {
namespace {

// The library's runtime name (its ABI version), as its package installs it.
constexpr char kLibraryName[] = "libpipewire-0.3.so.0";

void dropLog(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void dropLogv(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void dropLogt(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*,
              const char*, ...) {}
void dropLogtv(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*,
               const char*, va_list) {}
void initTopic(void*, spa_log_topic*) {}

const spa_log_methods kSilentLogMethods = {
    .version = SPA_VERSION_LOG_METHODS,
    .log = dropLog,
    .logv = dropLogv,
    .logt = dropLogt,
    .logtv = dropLogtv,
    .topic_init = initTopic,
};

// The logger libpipewire and its plugins write to: at level "none" nothing is even formatted.
// libpipewire keeps the pointer for the life of the process.
spa_log silentLog = {
    .iface =
        SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &kSilentLogMethods, nullptr),
    .level = SPA_LOG_LEVEL_NONE,
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

const PipeWireLibrary* load() {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static PipeWireLibrary library;
  PipeWireLibrary& l = library;
  const bool isComplete = resolve(handle, "pw_init", l.init) &&
                          resolve(handle, "pw_log_set", l.setLog) &&
                          resolve(handle, "pw_thread_loop_new", l.newThreadLoop) &&
                          resolve(handle, "pw_thread_loop_destroy", l.destroyThreadLoop) &&
                          resolve(handle, "pw_thread_loop_start", l.startThreadLoop) &&
                          resolve(handle, "pw_thread_loop_lock", l.lockThreadLoop) &&
                          resolve(handle, "pw_thread_loop_unlock", l.unlockThreadLoop) &&
                          resolve(handle, "pw_thread_loop_get_loop", l.readThreadLoopLoop) &&
                          resolve(handle, "pw_properties_new_dict", l.newProperties) &&
                          resolve(handle, "pw_context_new", l.newContext) &&
                          resolve(handle, "pw_context_destroy", l.destroyContext) &&
                          resolve(handle, "pw_context_load_module", l.loadModule) &&
                          resolve(handle, "pw_context_connect", l.connect) &&
                          resolve(handle, "pw_core_disconnect", l.disconnect) &&
                          resolve(handle, "pw_core_get_client", l.readCoreClient) &&
                          resolve(handle, "pw_proxy_get_bound_id", l.readBoundId) &&
                          resolve(handle, "pw_proxy_destroy", l.destroyProxy);
  // A library missing a function is unusable; it stays loaded, as a loaded one always does.
  if (!isComplete) return nullptr;
  // Set before pw_init, the logger replaces the default one, which writes to standard error.
  l.setLog(&silentLog);
  l.init(nullptr, nullptr);
  return &library;
}

}  // namespace

const PipeWireLibrary* loadPipeWireLibrary() {
  static const PipeWireLibrary* const library = load();
  return library;
}

}  // namespace aim::pipewire
