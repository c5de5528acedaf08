// The diagnostics redaction of large texts full of what it hides (target: the cost grows with
// the text's length only, about the same bytes per second whatever the marks):
//   BM_RedactMarks/0: 20,000 addresses in 1 MB of words; /1: 20,000 links; /2: 20,000 bearer
//     tokens; /3: 100,000 "%40" marks that are no address, one run of address characters.
#include <benchmark/benchmark.h>

#include <string>

#include "orvel/runtime/diagnostics.h"

namespace redact_bench {

std::string marked_text(int kind) {
  std::string text;
  if (kind == 3) {
    for (int i = 0; i < 100'000; ++i) text += "x%40";
    return text;
  }
  for (int i = 0; i < 20'000; ++i) {
    text += "some plain words around it ";
    switch (kind) {
      case 0:
        text += "user" + std::to_string(i) + "@example.org ";
        break;
      case 1:
        text += "http://example.org/p" + std::to_string(i) + " ";
        break;
      default:
        text += "Bearer abc" + std::to_string(i) + " ";
        break;
    }
  }
  return text;
}

void BM_RedactMarks(benchmark::State& state) {
  const std::string text = marked_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = orvel::runtime::diagnostics::redact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactMarks)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace redact_bench
