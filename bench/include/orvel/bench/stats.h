// Figures the benchmarks report beside Google Benchmark's means.
//
//   state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
//   samples.push_back(orvel::bench::ms_since(start));
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace orvel::bench {

// The sample at rank p x (n - 1) of the sorted samples (0 for none).
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Milliseconds from `start` to now, on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace orvel::bench
