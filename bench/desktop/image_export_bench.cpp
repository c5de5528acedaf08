// Checking a full-size export: a 32 MiB PNG as base64 decoded and checked (the page's
// "shell.exportImage" input before anything native runs).
#include <benchmark/benchmark.h>

#include <string>

#include "desktop_ops.h"
#include "orvel/base/base64.h"

namespace {

void BM_CheckFullSizeExport(benchmark::State& state) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(orvel::desktop::ops::kMaxImageBytes, '\x5a');
  for (std::size_t i = 8; i < png.size(); i += 4099) png[i] = static_cast<char>(i & 0xff);
  orvel::desktop::ops::ExportImageInput in;
  in.png_base64 = orvel::base::base64(png);
  in.file_name = "share-image.png";
  for (auto _ : state) {
    auto checked = orvel::desktop::ops::check_export(in);
    benchmark::DoNotOptimize(checked);
    if (!checked) state.SkipWithError("check failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.png_base64.size()));
}
BENCHMARK(BM_CheckFullSizeExport)->Unit(benchmark::kMillisecond);

}  // namespace
