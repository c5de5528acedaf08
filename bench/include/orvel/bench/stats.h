// Figures the benchmarks report beside Google Benchmark's means.
//
//   state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvel::bench {

// The sample at rank p x (n - 1) of the sorted samples (0 for none).
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace orvel::bench
