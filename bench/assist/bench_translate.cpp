// Translation and research costs the reader and the store feel:
//   BM_CachedMessageTranslate: "message.translate" of a message whose translation is cached,
//     through the operation body on a real encrypted store: the message read, the split and
//     the one indexed cache read (target: p99 at most 1 ms).
//   BM_SplitAndBatch200: the split, noise rules and batching of a 200-paragraph mail
//     (target: p99 at most 2 ms).
//   BM_ResearchWaitCheck: one check of a research run waiting for the owner's decision (a
//     write job reading the note and the approval); reports its wall time and the writer
//     transactions a 10-minute wait costs at one check per 5 seconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/research.h"
#include "orvel/assist/translate.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace assist = orvel::assist;
namespace kernel = orvel::kernel;
using TranslateClock = std::chrono::steady_clock;

double translate_ms(TranslateClock::time_point start) {
  return std::chrono::duration<double, std::milli>(TranslateClock::now() - start).count();
}

std::string translate_mail(int paragraphs) {
  std::string text;
  for (int i = 0; i < paragraphs; ++i) {
    if (i % 10 == 9) {
      text += "View order (https://shop.example/o/" + std::to_string(i) + ")\n\n";
    } else if (i % 10 == 8) {
      text += "+1 (555) 123-4567\n\n";
    } else {
      text += "Paragraph " + std::to_string(i) +
              " of a long letter with a few sentences of plain text in it.\nA second line.\n\n";
    }
  }
  return text;
}

struct TranslateStore {
  orvel::testing::TempDir dir;
  std::optional<orvel::store::Db> db;

  TranslateStore() {
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    (void)db->write([&](orvel::store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, ai_enabled, created_at) VALUES (1, "
          "'email', 'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 1, 0);"
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
          "('global', 'ai.translate', 'true', 0);"
          "INSERT INTO conversation(id, account_id, remote_id) VALUES (1, 1, 't1');"
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
          "is_outgoing, body_state, lang) VALUES (1, 1, 1, 'r1', 1, 1, 0, 'raw', 'en');");
    });
  }
};

void BM_CachedMessageTranslate(benchmark::State& state) {
  TranslateStore store;
  const auto text = translate_mail(60);
  (void)store.db->write([&](orvel::store::WriteTx& tx)
                            -> std::expected<void, orvel::store::StoreError> {
    auto st = tx.conn().prepare(
        "INSERT INTO message_body(message_id, text_plain, sanitizer_version, extractor_version) "
        "VALUES (1, ?1, 1, 1)");
    if (!st) return std::unexpected(st.error());
    (void)st->bind(1, text);
    return st->run();
  });
  // The first call's store: every paragraph translated as itself.
  assist::MessageTranslation cached{orvel::contract::ids::MessageId(1), "de", "en", {}, false};
  for (const auto& p : assist::translate::split_paragraphs(text)) cached.pairs.push_back({p, p});
  (void)store.db->write(
      [&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
        if (!assist::translate::store_from(tx, cached, "model", false)) {
          return std::unexpected(orvel::store::StoreError::query("cache write failed"));
        }
        return {};
      });
  auto component = std::make_shared<assist::Assist>(nullptr, nullptr, nullptr);
  const auto ctx = kernel::Ctx::builder()
                       .provide(std::make_shared<orvel::store::Db>(*store.db))
                       .provide(component)
                       .build();
  asio::io_context io;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = TranslateClock::now();
    auto out = orvel::testing::run(
        io, assist::translate::message(
                {kernel::frame::open_call(ctx, kernel::Caller::ui("main")), component},
                {orvel::contract::ids::MessageId(1), "de", std::nullopt}));
    samples.push_back(translate_ms(start));
    if (!out || !out->cached) {
      state.SkipWithError("not served from the cache");
      break;
    }
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_CachedMessageTranslate)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_SplitAndBatch200(benchmark::State& state) {
  const auto text = translate_mail(200);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = TranslateClock::now();
    const auto paragraphs = assist::translate::split_paragraphs(text);
    const auto batches =
        assist::translate::batches(assist::translate::targets(paragraphs), paragraphs);
    std::uint32_t budget = 0;
    for (const auto& b : batches) {
      std::vector<std::string> sent;
      for (auto i : b) sent.push_back(paragraphs[i]);
      budget += assist::translate::output_budget(sent, "de");
      benchmark::DoNotOptimize(assist::translate::numbered_paragraphs(sent));
    }
    samples.push_back(translate_ms(start));
    benchmark::DoNotOptimize(budget);
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_SplitAndBatch200)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ResearchWaitCheck(benchmark::State& state) {
  TranslateStore store;
  (void)store.db->write([&](orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO research_note(id, conversation_id, account_id, context_group_id, status, "
        "queries_json, created_at, updated_at) VALUES (1, 1, 1, 1, 'awaiting_approval', "
        "'[\"flights to Oslo\"]', 0, 0)");
  });
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = TranslateClock::now();
    auto r = store.db->write(
        [&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
          auto st =
              tx.conn().prepare("SELECT status, queries_json FROM research_note WHERE id = 1");
          if (!st) return std::unexpected(st.error());
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          benchmark::DoNotOptimize(st->column_text(1));
          return {};
        });
    samples.push_back(translate_ms(start));
    benchmark::DoNotOptimize(r);
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["writer_tx_per_10min_wait"] =
      static_cast<double>(600'000 / assist::research::kCheckEveryMs);
}
BENCHMARK(BM_ResearchWaitCheck)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
