// Parsing and compiling realistic search-box queries: the work done on every keystroke of
// the search box and for every stored rule view.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "orvel/core/search.h"
#include "orvel/query/view_sql.h"

namespace {

constexpr std::array<std::string_view, 12> kQueries = {
    "invoice",
    "from:alice subject:\"Weekly report\"",
    "from:billing@example.com has:attachment older_than:30d",
    "is:unread in:inbox -category:notifications",
    "(from:bob OR from:carol) label:Projects newer_than:2w",
    "\u201cquarterly results\u201d -in:trash filename:pdf larger:5M",
    "with:dana@example.org before:2024-03-05 after:2023/12/01",
    "category:paper-trail OR category:deliveries is:starred",
    "account:work -(is:read OR is:pinned) subject:urgent",
    "flight booking confirmation \u00e9t\u00e9 \U0001F600 older_than:1y",
    "-(a OR (b c -(d OR e))) from:x to:y cc:z",
    "in:anywhere larger:10mb smaller:1g has:invite is:vip",
};

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    for (auto query : kQueries) benchmark::DoNotOptimize(orvel::core::search::parse(query));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries.size()));
}
BENCHMARK(BM_Parse);

// Parse, then all three compiled forms, as a lexical plus remote search does.
void BM_ParseAndCompile(benchmark::State& state) {
  const orvel::core::search::TimeContext time{orvel::core::time::TimeZone::fixed(3600),
                                              1711886400000};
  for (auto _ : state) {
    for (auto query : kQueries) {
      auto parsed = orvel::core::search::parse(query);
      benchmark::DoNotOptimize(orvel::core::search::to_predicate(parsed.tree, time));
      benchmark::DoNotOptimize(orvel::core::search::remote_query(parsed.tree));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries.size()));
}
BENCHMARK(BM_ParseAndCompile);

// The whole local road of a search: parse, predicate, SQL with its parameters.
void BM_ParseToSql(benchmark::State& state) {
  const orvel::core::search::TimeContext time{orvel::core::time::TimeZone::fixed(3600),
                                              1711886400000};
  for (auto _ : state) {
    for (auto query : kQueries) {
      auto parsed = orvel::core::search::parse(query);
      benchmark::DoNotOptimize(
          orvel::core::view::compile(orvel::core::search::to_predicate(parsed.tree, time)));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries.size()));
}
BENCHMARK(BM_ParseToSql);

// A long pasted text: the parser stays linear in the input.
void BM_ParseLongText(benchmark::State& state) {
  std::string text;
  while (text.size() < 64 * 1024) text += "lorem:ipsum \"dolor sit\" amet OR -(consectetur) ";
  for (auto _ : state) benchmark::DoNotOptimize(orvel::core::search::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLongText);

}  // namespace
