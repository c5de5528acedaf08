// A click on a link of a 2 MB newsletter until its verdict, through the dispatcher of a
// running runtime: the stored link, the raw message's links (found when the thread was shown,
// or parsed and rendered again when the click came first), the checks.
#include "media_fixture.h"
#include "orvel/runtime/link_open.h"

#include <thread>

namespace {

using orvel_media_bench::Bench;

// A newsletter of about 2 MB: many sections, each with links and images.
std::string newsletter() {
  std::string html = "<html><body>";
  int n = 0;
  while (html.size() < 2'000'000) {
    html += "<table><tr><td><h2>Story " + std::to_string(n) +
            "</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
            "tempor incididunt ut labore et dolore magna aliqua.</p><a href=\"https://news."
            "example.com/story/" +
            std::to_string(n) +
            "?utm_source=mail\">Read more</a> <img src=\"https://cdn."
            "example.com/i/" +
            std::to_string(n) + ".png\" width=\"600\"></td></tr></table>";
    ++n;
  }
  html += "<p><a href=\"http://203.0.113.9/unsubscribe\">unsubscribe</a></p></body></html>";
  return "From: News <news@example.com>\r\nTo: me@example.com\r\nSubject: Weekly\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html + "\r\n";
}

// The stored links of `raw` as the body pipeline writes them.
std::string stored_links(const std::string& raw) {
  nlohmann::json stored = nlohmann::json::array();
  for (const auto& l : orvel::runtime::shell_ops::links_of_raw(raw)) {
    stored.push_back({{"idx", l.idx},
                      {"host", l.host},
                      {"displayUrl", l.display_url},
                      {"mismatch", l.mismatch},
                      {"suspicious", l.suspicious}});
  }
  return stored.dump();
}

// Arg 1: the thread was shown first (the click a reader makes); arg 0: no link cache, every
// click parses and renders the raw message again.
void BM_OpenLink(benchmark::State& state) {
  Bench bench;
  const std::string raw = newsletter();
  const std::string stored = stored_links(raw);
  const auto count = nlohmann::json::parse(stored).size();
  bench.message("[]", "[]", stored, raw);
  auto links = bench.runtime->ctx().get<orvel::runtime::LinkCache>();
  if (!links) throw std::runtime_error("no link cache");
  if (state.range(0) == 1) {
    bench.runtime->show_thread("main", 1);
    while (!links->holds(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto last = static_cast<std::uint32_t>(count - 1);
  const auto caller = orvel::kernel::Caller::ui("main");
  std::uint64_t key = 0;
  bench.measure(state, [&] {
    if (state.range(0) == 0) links->clear();
    auto calling = bench.runtime->dispatcher().call_keyed(
        "shell.openLink", caller, nlohmann::json{{"messageId", 1}, {"idx", last}},
        "k" + std::to_string(++key));
    auto answer = asio::co_spawn(bench.pool, std::move(calling), asio::use_future).get();
    if (!answer || (*answer)["type"] != "needsConfirmation") {
      throw std::runtime_error(answer ? answer->dump() : answer.error().message);
    }
  });
  state.counters["links"] = static_cast<double>(count);
  state.counters["raw_bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_OpenLink)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The part of a click that parses and renders the raw message again, alone.
void BM_LinksOfRaw(benchmark::State& state) {
  const std::string raw = newsletter();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(orvel::runtime::shell_ops::links_of_raw(raw));
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
}
BENCHMARK(BM_LinksOfRaw)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
