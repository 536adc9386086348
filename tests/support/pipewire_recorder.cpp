// A native PipeWire recording client for tests: records through a pw_stream with the identity and
// stream properties given on its command line, prints "ready <CLOCK_MONOTONIC ns>" once its
// stream is connected (streaming, or paused when it starts paused), and obeys lines on its
// standard input until that input closes: "pause" / "resume" (answering "paused" / "resumed"
// once the stream has done it), "close" (ends the stream, the client staying connected; answers
// "closed" once the server has ended it), "open" (a new stream, as at start; answers
// "ready <ns>") and "hand over" (forks, and the process that connected ends: its child carries on
// with the connection, and answers "handed <its pid>").
//
// Usage: aim_test_pw_recorder [--target NAME] [--client-property KEY=VALUE]...
//        [--stream-property KEY=VALUE]... [--level-meter] [--capture-sink] [--paused]
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/recorder_io.h"

namespace {

using aim::testing::readMonotonicNanoseconds;
using aim::testing::say;

struct Recorder {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  pw_properties* clientProperties = nullptr;
  // Each stream gets a copy.
  pw_properties* streamProperties = nullptr;
  bool isPaused = false;
  bool hasSaidReady = false;
  bool isClosing = false;
  spa_hook coreListener{};
  // The round trip that follows a close: its answer comes once the server has ended the stream.
  int closeSync = -1;
  // The command waiting for the stream to reach the state it asked for.
  std::string pendingAnswer;
  std::string input;
  int status = 0;
};

void quit(Recorder& recorder, int status) {
  recorder.status = status;
  pw_main_loop_quit(recorder.loop);
}

void onProcess(void* userdata) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  pw_buffer* buffer = pw_stream_dequeue_buffer(recorder.stream);
  if (buffer != nullptr) pw_stream_queue_buffer(recorder.stream, buffer);
}

void onStateChanged(void* userdata, pw_stream_state, pw_stream_state state, const char* error) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  switch (state) {
    case PW_STREAM_STATE_STREAMING:
    case PW_STREAM_STATE_PAUSED: {
      const bool isStreaming = state == PW_STREAM_STATE_STREAMING;
      if (!recorder.hasSaidReady && isStreaming != recorder.isPaused) {
        recorder.hasSaidReady = true;
        say("ready " + std::to_string(readMonotonicNanoseconds()));
      }
      const char* reached = isStreaming ? "resumed" : "paused";
      if (recorder.pendingAnswer == reached) {
        recorder.pendingAnswer.clear();
        say(reached);
      }
      break;
    }
    case PW_STREAM_STATE_ERROR:
      say(std::string("failed: stream: ") + (error == nullptr ? "error" : error));
      quit(recorder, 1);
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      if (recorder.isClosing) break;
      say("failed: stream unconnected");
      quit(recorder, 1);
      break;
    default:
      break;
  }
}

const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = onStateChanged,
    .process = onProcess,
};

void onCoreDone(void* userdata, std::uint32_t id, int seq) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  if (id != PW_ID_CORE || seq != recorder.closeSync) return;
  recorder.closeSync = -1;
  say("closed");
}

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .done = onCoreDone,
};

bool connectStream(Recorder& recorder);

void onInput(void* userdata, int fd, std::uint32_t) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  const bool isOpen =
      aim::testing::readCommands(fd, recorder.input, [&](const std::string& command) {
        const bool isOpen = recorder.stream != nullptr && !recorder.isClosing;
        if ((command == "pause" || command == "resume") && isOpen) {
          recorder.isPaused = command == "pause";
          recorder.pendingAnswer = recorder.isPaused ? "paused" : "resumed";
          if (pw_stream_set_active(recorder.stream, !recorder.isPaused) < 0) say("failed");
        } else if (command == "close" && isOpen) {
          recorder.isClosing = true;
          pw_stream_disconnect(recorder.stream);
          recorder.closeSync = pw_core_sync(recorder.core, PW_ID_CORE, 0);
        } else if (command == "hand over") {
          // The connection outlives the process that made it, as when a program hands its socket
          // to a child and exits: the server still names the process that connected.
          const pid_t child = fork();
          if (child < 0) {
            say("failed");
          } else if (child > 0) {
            _exit(0);
          } else {
            say("handed " + std::to_string(getpid()));
          }
        } else if (command == "open" && recorder.isClosing && recorder.closeSync < 0) {
          pw_stream_destroy(recorder.stream);
          recorder.stream = nullptr;
          recorder.isClosing = false;
          recorder.hasSaidReady = false;
          if (!connectStream(recorder)) say("failed");
        } else {
          say("failed");
        }
      });
  if (!isOpen) quit(recorder, 0);
}

bool setProperty(pw_properties* properties, std::string_view assignment) {
  const auto equals = assignment.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string key(assignment.substr(0, equals));
  const std::string value(assignment.substr(equals + 1));
  return pw_properties_set(properties, key.c_str(), value.c_str()) >= 0;
}

bool parseArguments(Recorder& recorder, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--target" && hasValue) {
      pw_properties_set(recorder.streamProperties, PW_KEY_TARGET_OBJECT, argv[++i]);
    } else if (argument == "--client-property" && hasValue) {
      if (!setProperty(recorder.clientProperties, argv[++i])) return false;
    } else if (argument == "--stream-property" && hasValue) {
      if (!setProperty(recorder.streamProperties, argv[++i])) return false;
    } else if (argument == "--level-meter") {
      pw_properties_set(recorder.streamProperties, PW_KEY_STREAM_MONITOR, "true");
    } else if (argument == "--capture-sink") {
      pw_properties_set(recorder.streamProperties, PW_KEY_STREAM_CAPTURE_SINK, "true");
    } else if (argument == "--paused") {
      recorder.isPaused = true;
    } else {
      return false;
    }
  }
  return true;
}

bool connectStream(Recorder& recorder) {
  pw_properties_set(recorder.streamProperties, PW_KEY_MEDIA_TYPE, "Audio");
  pw_properties_set(recorder.streamProperties, PW_KEY_MEDIA_CATEGORY, "Capture");
  // The stream owns the copy.
  recorder.stream =
      pw_stream_new(recorder.core, "recording", pw_properties_copy(recorder.streamProperties));
  if (recorder.stream == nullptr) return false;
  pw_stream_add_listener(recorder.stream, &recorder.streamListener, &kStreamEvents, &recorder);
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.rate = 48000;
  format.channels = 2;
  format.position[0] = SPA_AUDIO_CHANNEL_FL;
  format.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (recorder.isPaused) flags = pw_stream_flags(flags | PW_STREAM_FLAG_INACTIVE);
  return pw_stream_connect(recorder.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Recorder recorder;
  recorder.clientProperties = pw_properties_new(nullptr, nullptr);
  recorder.streamProperties = pw_properties_new(nullptr, nullptr);
  if (!parseArguments(recorder, argc, argv)) {
    std::fputs(
        "usage: aim_test_pw_recorder [--target NAME] [--client-property K=V]... "
        "[--stream-property K=V]... [--level-meter] [--capture-sink] [--paused]\n",
        stderr);
    return 2;
  }
  recorder.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(recorder.loop);
  recorder.context = pw_context_new(loop, nullptr, 0);
  pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, onInput, &recorder);
  recorder.core = recorder.context == nullptr
                      ? nullptr
                      : pw_context_connect(recorder.context, recorder.clientProperties, 0);
  recorder.clientProperties = nullptr;  // the core owns them now
  if (recorder.core == nullptr || !connectStream(recorder)) {
    say("failed: connect");
    return 1;
  }
  pw_core_add_listener(recorder.core, &recorder.coreListener, &kCoreEvents, &recorder);
  pw_main_loop_run(recorder.loop);
  pw_stream_destroy(recorder.stream);
  pw_properties_free(recorder.streamProperties);
  pw_core_disconnect(recorder.core);
  pw_context_destroy(recorder.context);
  pw_main_loop_destroy(recorder.loop);
  pw_deinit();
  return recorder.status;
}
