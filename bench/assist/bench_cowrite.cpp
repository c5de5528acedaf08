// Co-writing's own cost beside the model's:
//   BM_SearchLocal: one search_mail lookup's local search on a real encrypted store of
//     100,000 messages with their full-text rows, one or two words, sometimes with a sender
//     (target: p95 at most 20 ms; a turn may run six lookups of one to three reads each and
//     must not add a second to a turn that waits on the model anyway).
//   BM_HistorySelect: the owner's earlier mails to one correspondent (ten of them) on the
//     same store with every fifth message the owner's own, each to one of 500 people (target:
//     p95 at most 20 ms, one read of the reply context and of each co-writing turn).
//   BM_FormatPassage: formatting a 120,000-character passage in parts against a model that
//     answers at once with the part's own text (target: at most 50 ms beyond the model calls).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/assist/cowrite.h"
#include "orvel/assist/history.h"
#include "orvel/bench/stats.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

#include "mail_store.h"

namespace cowrite_bench {

using orvel::bench::assist::Store;
using orvel::bench::assist::vocabulary;

namespace assist = orvel::assist;
namespace kernel = orvel::kernel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_SearchLocal(benchmark::State& state) {
  Store store;
  if (!store.filled) {
    state.SkipWithError(store.filled.error().display().c_str());
    return;
  }
  std::mt19937 rng(9);
  std::vector<double> samples;
  std::size_t found_total = 0;
  for (auto _ : state) {
    std::string query = store.words[rng() % store.words.size()];
    if (rng() % 2 == 0) query += " " + store.words[rng() % store.words.size()];
    std::optional<std::string> from;
    if (rng() % 4 == 0) from = store.words[rng() % store.words.size()];
    const auto start = Clock::now();
    std::size_t hits = 0;
    auto read = store.db->read(
        [&](const orvel::store::Connection& c) -> std::expected<void, orvel::store::StoreError> {
          auto found = assist::cowrite::search_local(c, {1}, query, from, std::nullopt);
          if (!found)
            return std::unexpected(orvel::store::StoreError::query(found.error().message));
          hits = found->size();
          return {};
        });
    samples.push_back(ms_since(start));
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      return;
    }
    found_total += hits;
  }
  state.counters["hits_per_search"] = static_cast<double>(found_total) / 300.0;
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p95_ms"] = orvel::bench::percentile(samples, 0.95);
}
BENCHMARK(BM_SearchLocal)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_HistorySelect(benchmark::State& state) {
  Store store;
  if (!store.filled) {
    state.SkipWithError(store.filled.error().display().c_str());
    return;
  }
  auto sent = store.db->write([](orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "UPDATE account SET ai_enabled = 1 WHERE id = 1;"
        "UPDATE message SET is_outgoing = 1 WHERE id % 5 = 0;"
        "INSERT INTO message_recipient(message_id, role, ord, participant_id) "
        "SELECT id, 'to', 0, 1 + (id / 5 * 7919) % 500 FROM message WHERE is_outgoing = 1;");
  });
  if (!sent) {
    state.SkipWithError(sent.error().display().c_str());
    return;
  }
  const assist::context::Account account{"owner@example.com", 1, 1, true};
  std::mt19937 rng(13);
  std::vector<double> samples;
  std::size_t found_total = 0;
  for (auto _ : state) {
    const auto person = static_cast<std::int64_t>(1 + rng() % 500);
    const auto thread = static_cast<std::int64_t>(1 + rng() % (Store::kMessages / 5));
    const auto start = Clock::now();
    std::size_t found = 0;
    auto read = store.db->read(
        [&](const orvel::store::Connection& c) -> std::expected<void, orvel::store::StoreError> {
          auto mails = assist::history::select(c, account, thread, person, std::nullopt, 10);
          if (!mails)
            return std::unexpected(orvel::store::StoreError::query(mails.error().message));
          found = mails->size();
          return {};
        });
    samples.push_back(ms_since(start));
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      return;
    }
    found_total += found;
  }
  state.counters["mails_per_select"] = static_cast<double>(found_total) / 200.0;
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p95_ms"] = orvel::bench::percentile(samples, 0.95);
}
BENCHMARK(BM_HistorySelect)->Iterations(200)->Unit(benchmark::kMillisecond);

// A model that answers at once with the passage it was given.
class EchoModel final : public kernel::LlmClient {
 public:
  asio::awaitable<std::expected<kernel::LlmResponse, kernel::LlmError>> run(
      kernel::LlmRequest request, std::shared_ptr<kernel::FrameSink> /*sink*/,
      kernel::CancelToken /*cancel*/) override {
    kernel::LlmResponse answer;
    for (const auto& block : request.untrusted) {
      if (block.id == "selection") {
        answer.tool = std::make_shared<const nlohmann::json>(nlohmann::json{{"text", block.text}});
      }
    }
    answer.usage.cost_micro_usd = 10;
    co_return answer;
  }
  kernel::LlmEstimate estimate(const kernel::LlmRequest& /*request*/) override { return {}; }
};

void BM_FormatPassage(benchmark::State& state) {
  const auto words = vocabulary();
  std::string passage;
  std::mt19937 rng(3);
  while (passage.size() < 120'000) {
    std::string paragraph;
    while (paragraph.size() < 900) paragraph += words[rng() % words.size()] + " ";
    passage += paragraph.substr(0, paragraph.size() - 1) + ".\n\n";
  }
  passage.resize(120'000);
  passage = std::string(passage.substr(0, passage.find_last_of(' ')));
  auto model = std::make_shared<EchoModel>();
  assist::cowrite::EditContext context;
  std::vector<double> samples;
  std::uint32_t parts = 0;
  for (auto _ : state) {
    asio::io_context io;
    const auto start = Clock::now();
    auto out = orvel::testing::run(io, assist::cowrite::format_passage(model, context, passage));
    samples.push_back(ms_since(start));
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    parts = out->parts;
  }
  state.counters["parts"] = parts;
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["max_ms"] = orvel::bench::percentile(samples, 1.0);
}
BENCHMARK(BM_FormatPassage)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace cowrite_bench
