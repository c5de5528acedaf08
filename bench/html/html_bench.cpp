// MB/s through the DOM walk (parse plus a keep-everything rewrite) and through the outgoing
// sanitiser, on generated newsletters: nested layout tables, inline styles, tracked links,
// images, a media block and a footer, in three sizes. And the display render per message
// (render thread included) over a corpus of such newsletters, as p50 and p99. And the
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

namespace {

std::string story(int n) {
  const std::string id = std::to_string(n);
  return R"(<tr><td class="story" style="padding:16px 24px;font-family:Helvetica,Arial,sans-serif;)"
         R"(font-size:15px;line-height:22px;color:#333333;background-color:#ffffff">)"
         R"(<a href="https://click.example-news.com/ls/click?upn=)" +
         id + R"(&amp;u=https%3A%2F%2Fnews.example.com%2Fstory%2F)" + id +
         R"(" target="_blank" style="color:#1a73e8;text-decoration:none"><img src="https://img.example-news.com/)" +
         id + R"(.jpg" width="552" height="276" alt="Story )" + id +
         R"(" style="display:block;border:0;max-width:100%"></a><h2 style="margin:12px 0 8px;font-size:20px">)"
         R"(Headline number )" +
         id +
         R"( &amp; more</h2><p style="margin:0 0 12px">Lorem ipsum dolor sit amet, consectetur adipiscing )"
         R"(elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim )"
         R"(veniam, quis nostrud exercitation &mdash; <b>ullamco</b> laboris.</p><table role="presentation" )"
         R"(cellpadding="0" cellspacing="0" border="0"><tr><td bgcolor="#1a73e8" style="border-radius:4px">)"
         R"(<a href="https://click.example-news.com/ls/click?upn=b)" +
         id +
         R"(" style="display:inline-block;padding:10px 18px;color:#ffffff;font-weight:bold">Read more</a>)"
         R"(</td></tr></table></td></tr>)";
}

std::string newsletter(int stories) {
  std::string html =
      R"(<!DOCTYPE html><html><head><meta name="color-scheme" content="light dark"><style>)"
      R"(@media only screen and (max-width:600px){.story{padding:8px!important}.wrap{width:100%!important}})"
      R"(@media (prefers-color-scheme:dark){.story{background-color:#202124!important;color:#e8eaed!important}})"
      R"(</style></head><body style="margin:0;padding:0;background:#f4f4f4"><center>)"
      R"(<table class="wrap" width="600" align="center" cellpadding="0" cellspacing="0" style="width:600px">)";
  for (int i = 0; i < stories; ++i) html += story(i);
  html +=
      R"(<tr><td style="padding:24px;font-size:12px;color:#888888">You are receiving this because you )"
      R"(signed up. <a href="https://example-news.com/unsubscribe?u=1">Unsubscribe</a><!-- footer -->)"
      R"(<img src="https://open.example-news.com/wf/open?upn=1" width="1" height="1" alt="">)"
      R"(</td></tr></table></center></body></html>)";
  return html;
}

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

// Newsletters of 1 to 60 stories, the sizes a mailbox mostly holds.
std::vector<std::string> corpus() {
  std::vector<std::string> out;
  out.reserve(60);
  for (int i = 0; i < 60; ++i) out.push_back(newsletter(1 + (i * 37) % 60));
  return out;
}

void BM_RenderPerMessage(benchmark::State& state) {
  const auto messages = corpus();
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
  state.counters["p99_us"] = at(0.99);
  state.counters["messages"] = static_cast<double>(messages.size());
}

BENCHMARK(BM_RenderPerMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DomWalk)->Arg(5)->Arg(40)->Arg(300);
BENCHMARK(BM_OutgoingSanitize)->Arg(5)->Arg(40)->Arg(300);
BENCHMARK(BM_MarkdownCopy)->Arg(5)->Arg(40);
BENCHMARK(BM_DraftFromPastedMail)->Arg(5)->Arg(40);

}  // namespace
