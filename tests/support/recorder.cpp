// A recording client for tests: records from a device with the identity and stream flags given
// on its command line, prints "ready <CLOCK_MONOTONIC ns>" once its stream is ready, and obeys
// lines on its standard input until that input closes: "cork" / "uncork" (answering "corked" /
// "uncorked"), "close" (ends the stream, the client staying connected; answers "closed") and
// "open" (a new stream, as at start; answers "ready <ns>"). With --connect-on-command it says
// "waiting" and makes its client (which reads the program's own link then, as libpulse does)
// only once a line "connect" comes.
//
// Usage: aim_test_recorder --device NAME [--client-property KEY=VALUE]...
//        [--client-property-hex KEY=HEX]... [--stream-property KEY=VALUE]... [--peak-detect]
//        [--corked] [--connect-on-command]
// An empty NAME records from the server's default source. A hex value is stored as those bytes,
// whether they are text or not (libpulse refuses text properties that are not UTF-8).
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/recorder_io.h"

namespace {

using aim::testing::readMonotonicNanoseconds;
using aim::testing::say;

struct Recorder {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::string device = "mic";
  pa_proplist* clientProperties = pa_proplist_new();
  pa_proplist* streamProperties = pa_proplist_new();
  bool isPeakDetect = false;
  bool isCorked = false;
  bool isConnectingOnCommand = false;
  // The stream is being closed on purpose: its end is no failure.
  bool isClosing = false;
  std::string input;
};

void quit(Recorder& recorder, int status) { pa_mainloop_quit(recorder.loop, status); }

void onRead(pa_stream* stream, size_t, void*) {
  const void* data = nullptr;
  size_t size = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &size) == 0 &&
         size > 0) {
    pa_stream_drop(stream);
  }
}

void onStreamState(pa_stream* stream, void* userdata) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      say("ready " + std::to_string(readMonotonicNanoseconds()));
      break;
    case PA_STREAM_TERMINATED:
      if (recorder.isClosing) {
        recorder.isClosing = false;
        pa_stream_unref(stream);
        recorder.stream = nullptr;
        say("closed");
        break;
      }
      [[fallthrough]];
    case PA_STREAM_FAILED:
      say(std::string("failed: stream: ") +
          pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
      quit(recorder, 1);
      break;
    default:
      break;
  }
}

void startStream(Recorder& recorder) {
  // A level meter asks for a few peak values a second, as desktop mixers do.
  const pa_sample_spec format = recorder.isPeakDetect ? pa_sample_spec{PA_SAMPLE_FLOAT32NE, 25, 1}
                                                      : pa_sample_spec{PA_SAMPLE_S16LE, 48000, 1};
  recorder.stream = pa_stream_new_with_proplist(recorder.context, "recording", &format, nullptr,
                                                recorder.streamProperties);
  if (recorder.stream == nullptr) {
    quit(recorder, 1);
    return;
  }
  pa_stream_set_state_callback(recorder.stream, onStreamState, &recorder);
  pa_stream_set_read_callback(recorder.stream, onRead, &recorder);
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (recorder.isPeakDetect) flags |= PA_STREAM_PEAK_DETECT;
  if (recorder.isCorked) flags |= PA_STREAM_START_CORKED;
  if (pa_stream_connect_record(recorder.stream,
                               recorder.device.empty() ? nullptr : recorder.device.c_str(), nullptr,
                               pa_stream_flags_t(flags)) < 0) {
    quit(recorder, 1);
  }
}

void onContextState(pa_context* context, void* userdata) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      startStream(recorder);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      say(std::string("failed: context: ") + pa_strerror(pa_context_errno(context)));
      quit(recorder, 1);
      break;
    default:
      break;
  }
}

void onCorked(pa_stream* stream, int success, void*) {
  say(success == 0 ? "failed" : pa_stream_is_corked(stream) ? "corked" : "uncorked");
}

void onInput(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
  auto& recorder = *static_cast<Recorder*>(userdata);
  const bool isOpen =
      aim::testing::readCommands(fd, recorder.input, [&](const std::string& command) {
        if ((command == "cork" || command == "uncork") && recorder.stream != nullptr) {
          pa_operation* operation =
              pa_stream_cork(recorder.stream, command == "cork" ? 1 : 0, onCorked, &recorder);
          if (operation != nullptr) pa_operation_unref(operation);
        } else if (command == "close" && recorder.stream != nullptr && !recorder.isClosing) {
          recorder.isClosing = true;
          pa_stream_disconnect(recorder.stream);
        } else if (command == "open" && recorder.stream == nullptr) {
          startStream(recorder);
        } else {
          say("failed");
        }
      });
  if (!isOpen) quit(recorder, 0);
}

bool setProperty(pa_proplist* properties, std::string_view assignment) {
  const auto equals = assignment.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string key(assignment.substr(0, equals));
  const std::string value(assignment.substr(equals + 1));
  return pa_proplist_sets(properties, key.c_str(), value.c_str()) == 0;
}

// Stores the bytes that hex digits spell, with the terminating NUL a text value has.
bool setPropertyBytes(pa_proplist* properties, std::string_view assignment) {
  const auto equals = assignment.find('=');
  const std::string_view hex = assignment.substr(equals + 1);
  if (equals == std::string_view::npos || hex.size() % 2 != 0) return false;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::string digits(hex.substr(i, 2));
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 2) return false;
    bytes.push_back(char(value));
  }
  const std::string key(assignment.substr(0, equals));
  return pa_proplist_set(properties, key.c_str(), bytes.c_str(), bytes.size() + 1) == 0;
}

bool parseArguments(Recorder& recorder, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--device" && hasValue) {
      recorder.device = argv[++i];
    } else if (argument == "--client-property" && hasValue) {
      if (!setProperty(recorder.clientProperties, argv[++i])) return false;
    } else if (argument == "--client-property-hex" && hasValue) {
      if (!setPropertyBytes(recorder.clientProperties, argv[++i])) return false;
    } else if (argument == "--stream-property" && hasValue) {
      if (!setProperty(recorder.streamProperties, argv[++i])) return false;
    } else if (argument == "--peak-detect") {
      recorder.isPeakDetect = true;
    } else if (argument == "--corked") {
      recorder.isCorked = true;
    } else if (argument == "--connect-on-command") {
      recorder.isConnectingOnCommand = true;
    } else {
      return false;
    }
  }
  return true;
}

// Waits for the line "connect" on stdin; false when the input ends first.
bool waitForConnect() {
  say("waiting");
  std::string line;
  for (char c; read(STDIN_FILENO, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
    } else if (line == "connect") {
      return true;
    } else {
      line.clear();
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Recorder recorder;
  if (!parseArguments(recorder, argc, argv)) {
    std::fputs(
        "usage: aim_test_recorder --device NAME [--client-property K=V]... "
        "[--client-property-hex K=HEX]... [--stream-property K=V]... [--peak-detect] "
        "[--corked] [--connect-on-command]\n",
        stderr);
    return 2;
  }
  if (recorder.isConnectingOnCommand && !waitForConnect()) return 0;
  recorder.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(recorder.loop);
  recorder.context =
      pa_context_new_with_proplist(api, "aim-test-recorder", recorder.clientProperties);
  pa_context_set_state_callback(recorder.context, onContextState, &recorder);
  api->io_new(api, STDIN_FILENO, pa_io_event_flags_t(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP),
              onInput, &recorder);
  if (pa_context_connect(recorder.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    say("failed");
    return 1;
  }
  int status = 0;
  pa_mainloop_run(recorder.loop, &status);
  if (recorder.stream != nullptr) pa_stream_unref(recorder.stream);
  pa_context_disconnect(recorder.context);
  pa_context_unref(recorder.context);
  pa_mainloop_free(recorder.loop);
  pa_proplist_free(recorder.clientProperties);
  pa_proplist_free(recorder.streamProperties);
  return status;
}
