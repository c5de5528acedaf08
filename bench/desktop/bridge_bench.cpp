// The bridge as the page sees it, on a real window under a private X server: a no-op query
// from the page to the dispatcher and back, a bus event to the page's handler, and stream
// frames into one page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "orvel/bench/stats.h"
#include "orvel/kernel/registry.h"
#include "orvel/runtime/builder.h"
#include "orvel/testing/temp_dir.h"
#include "shell.h"
#include "state.h"
#include "x_session.h"

namespace {

using namespace orvel;
using Json = nlohmann::json;

void register_ops(kernel::Registry& registry) {
  registry.insert(desktop::ui_op_spec("bench.noop", kernel::OpKind::kQuery),
                  {std::make_shared<const kernel::UnaryFn>(
                      [](kernel::Ctx, kernel::Caller, Json) -> asio::awaitable<kernel::OpResult> {
                        co_return Json::object();
                      })});
  registry.insert(
      desktop::ui_op_spec("bench.frames", kernel::OpKind::kStream),
      {std::make_shared<const kernel::StreamFn>([](kernel::Ctx, kernel::Caller, Json input,
                                                   kernel::FrameSender frames, kernel::CancelToken)
                                                    -> asio::awaitable<kernel::OpResult> {
        const int n = input.value("n", 1000);
        for (int i = 1; i <= n; ++i) {
          frames.send({kernel::share_json(Json{{"t", "token"}}), static_cast<std::uint64_t>(i)});
        }
        co_return Json{{"frames", n}};
      })});
}

struct Bench {
  desktop::XSession x;
  testing::TempDir home;
  std::unique_ptr<desktop::Shell> shell;

  Bench() {
    if (!x.up()) return;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    desktop::ShellOptions options;
    options.app_id = "org.orvel.desktop.bench" + std::to_string(getpid());
    options.extra_ops = register_ops;
    shell = std::make_unique<desktop::Shell>(std::move(options));
    if (!shell->start() ||
        !shell->pump_until([&] { return shell->page_ready("main"); }, std::chrono::seconds(30))) {
      shell.reset();
    }
  }
  Json page(std::string_view body) {
    auto got = shell->eval("main", body, std::chrono::seconds(120));
    return got ? Json::parse(*got, nullptr, false) : Json();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

std::vector<double> numbers(const Json& list) {
  std::vector<double> out;
  if (list.is_array()) {
    for (const auto& v : list) out.push_back(v.get<double>());
  }
  return out;
}

void BM_NoopQueryRoundTrip(benchmark::State& state) {
  auto& b = bench();
  if (!b.shell) return state.SkipWithError("no X server");
  for (auto _ : state) {
    auto samples = numbers(b.page(R"js(
      const out = [];
      const start = performance.now();
      for (let i = 0; i < 2000; i++) {
        const t = performance.now();
        await orvel.op("bench.noop", {});
        out.push(performance.now() - t);
      }
      // The page's clock is coarse (whole milliseconds here), so the mean comes from the span.
      out.push((performance.now() - start) / 2000);
      return out;
    )js"));
    const double mean = samples.empty() ? 0 : samples.back();
    if (!samples.empty()) samples.pop_back();
    state.counters["mean_ms"] = mean;
    state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
    state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  }
}
BENCHMARK(BM_NoopQueryRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

double now_us() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// How far the page's wall clock runs from ours (the page's reading is coarse and its origin
// is fixed at load), from the quickest of a few readings taken between two of ours.
double page_clock_offset_ms(Bench& b) {
  double best_rtt = 1e18;
  double offset = 0;
  for (int i = 0; i < 30; ++i) {
    const double before = now_us();
    const Json page = b.page("return performance.timeOrigin + performance.now();");
    const double after = now_us();
    if (!page.is_number() || after - before >= best_rtt) continue;
    best_rtt = after - before;
    offset = page.get<double>() - (before + after) / 2000.0;
  }
  return offset;
}

void BM_BusEventToPage(benchmark::State& state) {
  auto& b = bench();
  if (!b.shell) return state.SkipWithError("no X server");
  const runtime::Runtime* rt = b.shell->state().runtime();
  for (auto _ : state) {
    // With the page hidden, its own event display is not laid out or painted, so the figure
    // is the delivery alone: under a GPU-less X server every redraw of the window costs the
    // shell's main thread a software composite of the whole window (10-30 ms on a loaded
    // host), and the event sent meanwhile waits for it.
    // The events start once the page has drawn its new state, so the redraw of showing or
    // hiding it is not counted against the first of them.
    b.page(std::string("document.body.hidden = ") + (state.range(0) ? "true" : "false") + R"js(;
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
      return true;
    )js");
    b.shell->pump_for(std::chrono::milliseconds(100));
    b.page(R"js(
      window.__lat = [];
      window.__off = orvel.listen("orvel://toast", (p) => {
        window.__lat.push(performance.timeOrigin + performance.now() - Number(p.code) / 1000);
      });
      return true;
    )js");
    for (int i = 0; i < 1000; ++i) {
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      rt->output_bus().emit(kernel::ToastEvent{.code = std::to_string(now)});
      b.shell->pump_for(std::chrono::milliseconds(1));
    }
    const double offset = page_clock_offset_ms(b);
    auto samples = numbers(b.page(R"js(
      for (let i = 0; i < 500 && window.__lat.length < 1000; i++) await new Promise((r) => setTimeout(r, 10));
      window.__off();
      return window.__lat;
    )js"));
    for (double& sample : samples) sample -= offset;
    state.counters["events"] = static_cast<double>(samples.size());
    state.counters["clock_offset_ms"] = offset;
    state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
    state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  }
  b.page("document.body.hidden = false; return true;");
}
BENCHMARK(BM_BusEventToPage)
    ->ArgName("page_hidden")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StreamFramesIntoOnePage(benchmark::State& state) {
  auto& b = bench();
  if (!b.shell) return state.SkipWithError("no X server");
  for (auto _ : state) {
    auto got = b.page(R"js(
      let n = 0, last = 0, gaps = 0;
      const t = performance.now();
      await orvel.opStream("bench.frames", {n: 20000}, "bench-" + Date.now(), (e) => {
        n++; if (e.seq !== last + 1) gaps++; last = e.seq; });
      const ms = performance.now() - t;
      const atEnd = n;
      await new Promise((r) => setTimeout(r, 1000));
      return { frames: atEnd, later: n - atEnd, gaps, ms };
    )js");
    const double ms = got.value("ms", 1.0);
    state.counters["frames"] = got.value("frames", 0.0);
    state.counters["late"] = got.value("later", 0.0);
    state.counters["gaps"] = got.value("gaps", 0.0);
    state.counters["frames_per_s"] = got.value("frames", 0.0) * 1000.0 / ms;
  }
}
BENCHMARK(BM_StreamFramesIntoOnePage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
