// libpulse, loaded at run time: the monitor maps the library (and all it depends on) only once a
// PulseAudio-protocol server is to be served, not on a desktop whose audio is PipeWire's.
#pragma once

#include <pulse/pulseaudio.h>

namespace aim::pulse {

// The libpulse functions the live backend calls.
#define AIM_PULSE_FUNCTIONS(X)              \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_get_client_info)             \
  X(pa_context_get_client_info_list)        \
  X(pa_context_get_index)                   \
  X(pa_context_get_server_info)             \
  X(pa_context_get_sink_info_by_index)      \
  X(pa_context_get_sink_info_list)          \
  X(pa_context_get_source_info_by_index)    \
  X(pa_context_get_source_info_list)        \
  X(pa_context_get_source_output_info)      \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state)                   \
  X(pa_context_new_with_proplist)           \
  X(pa_context_set_state_callback)          \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_context_unref)                       \
  X(pa_gettimeofday)                        \
  X(pa_operation_unref)                     \
  X(pa_proplist_free)                       \
  X(pa_proplist_get)                        \
  X(pa_proplist_new)                        \
  X(pa_proplist_sets)                       \
  X(pa_threaded_mainloop_free)              \
  X(pa_threaded_mainloop_get_api)           \
  X(pa_threaded_mainloop_lock)              \
  X(pa_threaded_mainloop_new)               \
  X(pa_threaded_mainloop_set_name)          \
  X(pa_threaded_mainloop_start)             \
  X(pa_threaded_mainloop_stop)              \
  X(pa_threaded_mainloop_unlock)            \
  X(pa_timeval_add)

// One pointer per function, named as the function. Threading: immutable once loaded.
struct PulseLibrary {
#define AIM_PULSE_POINTER(name) decltype(&::name) name = nullptr;
  AIM_PULSE_FUNCTIONS(AIM_PULSE_POINTER)
#undef AIM_PULSE_POINTER
};

// Returns libpulse's functions, loading the library on the first call and keeping it for the
// life of the process; null when the library or one of its functions is missing.
// Threading: any thread.
const PulseLibrary* loadPulseLibrary();

}  // namespace aim::pulse
