// A JACK recording client for tests, as audio workstations record: one input port that it
// connects itself to every capture port of a device, printing "ready <CLOCK_MONOTONIC ns>" once
// connected, and recording until its standard input closes. Run through pw-jack, it is a
// PipeWire client whose node has no media class.
//
// Usage: aim_test_jack_recorder [--device NAME] [--client-name NAME]
#include <jack/jack.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "support/recorder_io.h"

namespace {

using aim::testing::readMonotonicNanoseconds;
using aim::testing::say;

// How long to look for the device's ports: 200 tries 10 ms apart.
constexpr int kPortAttempts = 200;
constexpr useconds_t kPortRetryMicroseconds = 10'000;

int onProcess(jack_nframes_t, void*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string device = "mic";
  std::string clientName = "aim-jack-recorder";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (argument == "--client-name" && i + 1 < argc) {
      clientName = argv[++i];
    } else {
      std::fputs("usage: aim_test_jack_recorder [--device NAME] [--client-name NAME]\n", stderr);
      return 2;
    }
  }
  jack_status_t status{};
  jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (client == nullptr) {
    say("failed: open");
    return 1;
  }
  jack_port_t* input =
      jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (input == nullptr || jack_set_process_callback(client, onProcess, nullptr) != 0 ||
      jack_activate(client) != 0) {
    say("failed: activate");
    jack_client_close(client);
    return 1;
  }
  // The device's capture ports. PipeWire names a JACK port "<node description>:<port name>",
  // and falls back to the node's name without a description: pw-cli's null sinks have none, and
  // pipewire-pulse's describe themselves as "<name> <media class> sink".
  // PipeWire's JACK library may list a device's ports a moment after the device appears.
  int connected = 0;
  for (int attempt = 0; attempt < kPortAttempts && connected == 0; ++attempt) {
    if (attempt > 0) usleep(kPortRetryMicroseconds);
    const char** sources =
        jack_get_ports(client, ":capture_", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    for (const char** source = sources; source != nullptr && *source != nullptr; ++source) {
      const std::string_view name = *source;
      const bool isDevicePort = name.starts_with(device + ":") || name.starts_with(device + " ");
      if (isDevicePort && jack_connect(client, *source, jack_port_name(input)) == 0) ++connected;
    }
    if (sources != nullptr) jack_free(sources);
  }
  if (connected == 0) {
    say("failed: no capture port of " + device);
    jack_client_close(client);
    return 1;
  }
  say("ready " + std::to_string(readMonotonicNanoseconds()));
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  jack_client_close(client);
  return 0;
}
