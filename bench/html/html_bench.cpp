// MB/s through the DOM walk (parse plus a keep-everything rewrite) and through the outgoing
// sanitiser, on generated newsletters: nested layout tables, inline styles, tracked links,
// images, a media block and a footer, in three sizes. And the display render per message
// (render thread included) over a corpus of such newsletters, as p50, p90 and p99. And the
// conversions a copy or a paste runs on the same mail: Markdown (pipe-table analysis
// included) and a draft read from the HTML, written back out as HTML and as plain text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "orvel/html/doc_text.h"
#include "orvel/html/docv1.h"
#include "orvel/html/dom.h"
#include "orvel/html/outgoing.h"
#include "orvel/html/render.h"
#include "orvel/html/text.h"
#include "orvel/testing/newsletters.h"

namespace {

using orvel::testing::newsletter;

struct KeepAll : orvel::html::dom::Visitor {
  orvel::html::dom::OpenResult open(std::uint32_t, std::string_view, orvel::html::dom::Attrs&,
                                    const orvel::html::dom::Ctx&) override {
    return {};
  }
};

void BM_DomWalk(benchmark::State& state) {
  const std::string html = newsletter(static_cast<int>(state.range(0)));
  KeepAll visitor;
  for (auto _ : state) benchmark::DoNotOptimize(orvel::html::dom::rewrite(html, visitor));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["input_bytes"] = static_cast<double>(html.size());
}

void BM_OutgoingSanitize(benchmark::State& state) {
  const std::string html = newsletter(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvel::html::outgoing::sanitize(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["input_bytes"] = static_cast<double>(html.size());
}

// A table of figures in every story, so the pipe-table pass has data tables to convert.
std::string with_figures(int stories) {
  std::string html = newsletter(stories);
  const std::string figures =
      R"(<table border="1"><tr><th>Quarter</th><th>Revenue</th><th>Growth</th></tr>)"
      R"(<tr><td>Q1</td><td>$1.2M</td><td>4%</td></tr><tr><td>Q2</td><td>$1.4M</td>)"
      R"(<td>17%</td></tr></table>)";
  for (auto at = html.find("</p>"); at != std::string::npos; at = html.find("</p>", at + 4))
    html.insert(at + 4, figures);
  return html;
}

void BM_MarkdownCopy(benchmark::State& state) {
  const std::string html = with_figures(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        orvel::html::text::to_markdown(html, orvel::html::text::TextOptions{}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void BM_DraftFromPastedMail(benchmark::State& state) {
  namespace docv1 = orvel::html::docv1;
  const std::string html = newsletter(static_cast<int>(state.range(0)));
  const docv1::QuoteLookup none = [](docv1::MessageId) { return std::optional<std::string>(); };
  for (auto _ : state) {
    const auto doc = docv1::from_html(html);
    std::string out;
    docv1::write_outgoing_blocks(doc.content, none, out);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(orvel::html::doc_text::to_plain_text(doc, none));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void BM_RenderPerMessage(benchmark::State& state) {
  const auto messages = orvel::testing::newsletter_corpus();
  std::vector<double> micros;
  for (auto _ : state) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto key = std::to_string(i);
      const auto start = std::chrono::steady_clock::now();
      auto body = orvel::html::render::render({messages[i], key, std::nullopt},
                                              orvel::html::RenderOptions{});
      const auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(body);
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
  state.counters["messages"] = static_cast<double>(messages.size());
}

BENCHMARK(BM_RenderPerMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomWalk)->Arg(5)->Arg(40)->Arg(300);
BENCHMARK(BM_OutgoingSanitize)->Arg(5)->Arg(40)->Arg(300);
BENCHMARK(BM_MarkdownCopy)->Arg(5)->Arg(40);
BENCHMARK(BM_DraftFromPastedMail)->Arg(5)->Arg(40);

}  // namespace
