// The draft text work that runs at every 500 ms checkpoint of a streaming AI draft, which
// must stay far below a model's 10-50 ms token interval:
//   BM_MarkdownWithDecisions: a 20,000-character Markdown reply (paragraphs, lists,
//     emphasis, links checked against the thread's text) with 20 decision spans
//     (target: p99 at most 2 ms).
//   BM_DocTextBlocks: the text blocks of a 200 KB draft (target: p99 at most 2 ms).
// A running app keeps its heap between checkpoints; without that, glibc hands the freed
// heap back after every iteration and the figures measure the page faults of refilling it
// (about 5 ms of a virtual machine's faults for the 200 KB draft), not the work.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvel/assist/doctext.h"
#include "orvel/assist/markdown.h"

namespace {

namespace assist = orvel::assist;

// The heap kept as a long-running process keeps it.
const bool kHeapKept = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  return true;
}();
namespace node = orvel::contract::docv1::node;

orvel::contract::ids::CommitmentId commitment(std::uint8_t n) {
  orvel::contract::Uuid uuid;
  uuid.bytes[15] = n;
  return orvel::contract::ids::CommitmentId(uuid);
}

std::string reply() {
  std::string out;
  int i = 0;
  while (out.size() < 20'000) {
    out += "Thanks for the **update** on item " + std::to_string(i) +
           ". I can meet *Friday at 3* and will send the `report` by [the portal]"
           "(https://portal.example.com/reports/" +
           std::to_string(i % 7) + ").\n";
    if (i % 5 == 0)
      out += "\n- first point\n- second point with ~~old~~ text\n  - nested detail\n\n";
    if (i % 9 == 0) out += "## Section " + std::to_string(i) + "\n";
    ++i;
  }
  return out;
}

void BM_MarkdownWithDecisions(benchmark::State& state) {
  const std::string markdown = reply();
  std::string source;
  for (int i = 0; i < 7; ++i)
    source += "see https://portal.example.com/reports/" + std::to_string(i) + " ";
  std::vector<assist::doctext::Marked> spans;
  for (std::size_t pos = markdown.find("Friday"); pos != std::string::npos && spans.size() < 20;
       pos = markdown.find("Friday", pos + 1)) {
    spans.push_back({commitment(static_cast<std::uint8_t>(spans.size() + 1)), pos, pos + 11});
  }
  for (auto _ : state) {
    auto nodes = assist::markdown::markdown_with_decisions(markdown, spans, source);
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["chars"] = static_cast<double>(markdown.size());
}
BENCHMARK(BM_MarkdownWithDecisions)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

void BM_DocTextBlocks(benchmark::State& state) {
  orvel::contract::docv1::DocV1 doc;
  std::size_t bytes = 0;
  int i = 0;
  while (bytes < 200'000) {
    std::string text =
        "Paragraph " + std::to_string(i) + " of the draft with some ordinary words in it.";
    bytes += text.size();
    node::Paragraph p;
    p.content = {node::Text{text, {}}, node::HardBreak{},
                 node::Decision{{commitment(1)}, {node::Text{"Friday", {}}}}};
    if (i % 10 == 0) {
      node::BulletList list;
      list.content = {node::ListItem{{p}}};
      doc.content.emplace_back(std::move(list));
    } else {
      doc.content.emplace_back(std::move(p));
    }
    ++i;
  }
  for (auto _ : state) {
    auto blocks = assist::doctext::blocks(doc);
    benchmark::DoNotOptimize(blocks);
  }
  state.counters["blocks"] = static_cast<double>(i);
}
BENCHMARK(BM_DocTextBlocks)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

}  // namespace
