// The cost of one snapshot (readInputs) as the number of processes grows, and of writing a
// report line of 100 identifiers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "audio/queries.h"
#include "audio/simulated_service.h"
#include "frame/line_writer.h"
#include "frame/manual_output.h"
#include "frame/report.h"

namespace aim {
namespace {

// Fills a service with processes of which one in four records, under about twenty distinct
// identifiers, as on a desktop where a few applications open several streams.
void fillProcesses(SimulatedAudioService& service, int count) {
  for (int i = 0; i < count; ++i) {
    service.addProcess({.runningInput = i % 4 == 0 ? 1u : 0u,
                        .bundleId = "org.example.application" + std::to_string(i % 23)});
  }
}

void readInputsOverProcesses(benchmark::State& state) {
  SimulatedAudioService service;
  fillProcesses(service, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(readInputs(service));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(readInputsOverProcesses)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

void readInputsAllDistinctRecorders(benchmark::State& state) {
  SimulatedAudioService service;
  for (int i = 0; i < state.range(0); ++i) {
    service.addProcess({.runningInput = 1, .bundleId = "org.example.app" + std::to_string(i)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(readInputs(service));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(readInputsAllDistinctRecorders)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

// What the work queue spends on a line: compare, format, and hand it to the output's thread,
// which writes it to /dev/null meanwhile.
void reportHundredIdentifiers(benchmark::State& state) {
  InputList inputs;
  for (int i = 0; i < 100; ++i) inputs.push_back("org.example.application" + std::to_string(i));
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    LineWriter output(sink, [](int) {});
    ReportLine line{.output = output};
    for (auto _ : state) {
      // Forget the last line, so that every call formats and hands one over.
      line.reportedInputs.reset();
      line.waitingInputs.reset();
      report(line, inputs);
    }
  }
  close(sink);
}
BENCHMARK(reportHundredIdentifiers);

void reportUnchangedHundredIdentifiers(benchmark::State& state) {
  InputList inputs;
  for (int i = 0; i < 100; ++i) inputs.push_back("org.example.application" + std::to_string(i));
  ManualOutput output;
  ReportLine line{.output = output};
  report(line, inputs);
  for (auto _ : state) report(line, inputs);
}
BENCHMARK(reportUnchangedHundredIdentifiers);

}  // namespace
}  // namespace aim
