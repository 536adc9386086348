// When a watched recording stopped and started again, and how long each pause lasted: what an
// observer of a server's links tells, as the benchmarks and the moves test read it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace aim::testing {

// One change of whether the watched node records, stamped when it was announced.
struct RecordingChange {
  bool isRecording = false;
  std::int64_t at = 0;  // CLOCK_MONOTONIC ns
};

// Returns how long the watched nodes went without recording each time they stopped and started
// again.
inline std::vector<std::int64_t> readGaps(const std::vector<RecordingChange>& changes) {
  std::vector<std::int64_t> gaps;
  std::int64_t stoppedAt = -1;
  for (const RecordingChange& change : changes) {
    if (!change.isRecording) {
      stoppedAt = change.at;
    } else if (stoppedAt >= 0) {
      gaps.push_back(change.at - stoppedAt);
      stoppedAt = -1;
    }
  }
  return gaps;
}

// Returns the gaps' minimum, median, 95th percentile and maximum in milliseconds, as table
// cells ("0.00 | 0.00 | 0.00 | 0.00" when there are none).
inline std::string formatGapFigures(std::vector<std::int64_t> gaps) {
  std::sort(gaps.begin(), gaps.end());
  const auto at = [&](double quantile) {
    return gaps.empty() ? 0.0 : double(gaps[std::size_t(quantile * double(gaps.size() - 1))]) / 1e6;
  };
  char cells[96];
  std::snprintf(cells, sizeof cells, "%.2f | %.2f | %.2f | %.2f", at(0), at(0.5), at(0.95), at(1));
  return cells;
}

}  // namespace aim::testing
