// libpipewire, loaded at run time and only when PipeWire is the server to serve: the monitor
// never links it, so a machine without PipeWire runs the monitor all the same, and one whose
// server is PulseAudio never maps it. One table of the library's exported functions, filled once.
#pragma once

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

namespace aim::pipewire {

// The exported libpipewire functions the connection calls. The rest of the API it uses
// (registry, core, node, link and client methods, loop timers) consists of inline wrappers in the
// headers, which call through the objects' own method tables.
struct PipeWireLibrary {
  decltype(&::pw_init) init;
  decltype(&::pw_log_set) setLog;
  decltype(&::pw_thread_loop_new) newThreadLoop;
  decltype(&::pw_thread_loop_destroy) destroyThreadLoop;
  decltype(&::pw_thread_loop_start) startThreadLoop;
  decltype(&::pw_thread_loop_lock) lockThreadLoop;
  decltype(&::pw_thread_loop_unlock) unlockThreadLoop;
  decltype(&::pw_thread_loop_get_loop) readThreadLoopLoop;
  decltype(&::pw_properties_new_dict) newProperties;
  decltype(&::pw_context_new) newContext;
  decltype(&::pw_context_destroy) destroyContext;
  decltype(&::pw_context_load_module) loadModule;
  decltype(&::pw_context_connect) connect;
  decltype(&::pw_core_disconnect) disconnect;
  decltype(&::pw_core_get_client) readCoreClient;
  decltype(&::pw_proxy_get_bound_id) readBoundId;
  decltype(&::pw_proxy_destroy) destroyProxy;
};

// Returns the table, loading libpipewire and initialising it on the first call (the library is
// never unloaded); null when the library or any of its functions is missing. Before it
// initialises the library it gives it a logger that drops everything, so that nothing of
// libpipewire's ever reaches standard error, whatever PIPEWIRE_DEBUG says.
// Threading: any thread.
const PipeWireLibrary* loadPipeWireLibrary();

}  // namespace aim::pipewire
