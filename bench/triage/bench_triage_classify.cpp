// The classify pass on a synthetic store of 100,000 messages from 5,000 senders:
//   BM_ClassifyPrepare: classify::prepare of one inbox message in one read transaction;
//     counters p50_ms and p99_ms (targets: at most 2 and 10 ms).
//   BM_ClassifyCommit: classify::commit of a model verdict in one write transaction, the
//     writer hold measured around the transaction; counters p50_ms, p99_ms (target p50 2 ms).
//   BM_SweepExpired: the expiry sweep each classify commit runs first, in one write
//     transaction, over the store's 100 open codes; counters p50_ms, p99_ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/extraction.h"

namespace {

namespace store = orvel::store;
namespace classify = orvel::triage::classify;
using Clock = std::chrono::steady_clock;
using orvel::bench::percentile;

// Message ids run from 1 to this number without gaps. The benchmarks compute an id by modulo
// instead of querying for one, so fill must keep the range dense. It should stay a multiple of 4
// to match the conversation count.
constexpr std::int64_t kMessages = 100'000;
constexpr std::int64_t kSenders = 5'000;
// A fixed present, used for the stored times and passed to the measured calls, so results do not
// depend on the day of the run. Message i is i minutes older than this, which puts the oldest
// about 69 days back.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

double classify_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the text as one write transaction and throws on failure, so a benchmark never goes on with
// a half-filled store.
void classify_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// Accounts, senders, conversations of four messages each and their bodies, in bulk SQL.
void fill(store::Db& db) {
  // The rows the others refer to are inserted first: the group before its account, then senders
  // and conversations before messages, and messages before bodies.
  classify_exec(db,
                "INSERT INTO context_group(id, name) VALUES (1, 'group');"
                "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
                "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
                "'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
                "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
                "'ai.categorize', 'true', 0);");
  classify_exec(db,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kSenders) +
                    ") INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', "
                    "'sender' || i || '@example' || (i % 50) || '.com', 'example' || (i % 50) || "
                    "'.com' FROM n;");
  classify_exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(kMessages / 4) +
                        ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' "
                        "|| i FROM n;");
  // Integer division groups the messages: (i + 3) / 4 gives 1 for messages 1 to 4 and 2 for 5 to
  // 8, up to 25,000 for the last. The sender is 1 + i % 5,000, so it stays within the stored ids
  // and each sender has 20 messages. Every seventh message is outgoing.
  classify_exec(db,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kMessages) +
                    ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                    "internal_at, is_outgoing, body_state, from_participant, subject, snippet) "
                    "SELECT i, 1, (i + 3) / 4, 'm' || i, " +
                    std::to_string(kNowMs) + " - i * 60000, " + std::to_string(kNowMs) +
                    " - i * 60000, i % 7 = 0, 'raw', 1 + i % " + std::to_string(kSenders) +
                    ", 'Subject ' || i, 'Snippet of ' || i FROM n;");
  classify_exec(db,
                "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
                "text_plain) SELECT id, 1, 1, 'Hello, this is "
                "message ' || id || '. Could you look at it by Friday?' FROM message;");
}

orvel::contract::types::triage::LlmVerdict bench_verdict() {
  orvel::contract::types::triage::LlmVerdict v;
  v.categories.notifications = {true, 0.9F, "A routine notice"};
  v.one_liner = "Your report is ready";
  return v;
}

// Owns the directory and the filled database. The database is declared after the directory it
// lives in, and the constructor body fills it once both exist.
struct Fixture {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  Fixture() { fill(db); }
};

Fixture& fixture() {
  // Filled once, on the first call from whichever benchmark runs first, and before that
  // benchmark's loop starts. All three share it, so rows written by the commit and sweep
  // benchmarks stay there for those that run later.
  static Fixture f;
  return f;
}

void BM_ClassifyPrepare(benchmark::State& state) {
  auto& db = fixture().db;
  std::vector<double> samples;
  std::int64_t next = 1;
  const auto zone = orvel::core::time::TimeZone::utc();
  for (auto _ : state) {
    // Spreads the reads over the table instead of walking neighbouring rows. 7919 shares no factor
    // with 100,000, so no id comes back within 100,000 steps: step 1 gives 7920, step 2 gives
    // 15839, and step 13 wraps round to 2948.
    const std::int64_t id = 1 + (next++ * 7919) % kMessages;
    const auto start = Clock::now();
    auto r = db.read([&](const store::Connection& c) -> std::expected<bool, store::StoreError> {
      auto p = classify::prepare(c, id, kNowMs, zone);
      // The lambda must return a store error, so the message of the classify error is carried over
      // into one.
      if (!p) return std::unexpected(store::StoreError::query(p.error().message));
      return p->has_value();
    });
    samples.push_back(classify_ms_since(start));
    if (!r) throw std::runtime_error(r.error().display());
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_ClassifyPrepare)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_ClassifyCommit(benchmark::State& state) {
  auto& db = fixture().db;
  std::vector<double> samples;
  std::int64_t next = 1;
  const auto zone = orvel::core::time::TimeZone::utc();
  // Built once outside the loop, so every commit stores the same verdict and making it is not
  // timed.
  const classify::Interpretation answer = classify::VerdictAnswer{"bench-model", bench_verdict()};
  for (auto _ : state) {
    // The same walk with another step, also without a common factor: step 1 gives 4730 and step 2
    // gives 9459. The 300 iterations therefore commit 300 different messages.
    const std::int64_t id = 1 + (next++ * 104729) % kMessages;
    std::optional<classify::Prep> prep;
    auto read = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto p = classify::prepare(c, id, kNowMs, zone);
      // Moved out of the lambda because the commit uses it after the read has ended. An error and
      // an empty result both leave prep unset, and such a message is then skipped without a
      // sample, so there can be fewer samples than iterations.
      if (p && *p) prep = std::move(**p);
      return {};
    });
    if (!read) throw std::runtime_error(read.error().display());
    if (!prep) continue;
    const classify::CommitPorts ports;
    // Started after the preparing read, so that a sample holds the write transaction alone.
    const auto start = Clock::now();
    auto r = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto done = classify::commit(tx, *prep, classify::Ask{}, answer, kNowMs, zone, ports);
      if (!done) return std::unexpected(store::StoreError::query(done.error().message));
      return {};
    });
    samples.push_back(classify_ms_since(start));
    if (!r) throw std::runtime_error(r.error().display());
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_ClassifyCommit)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_SweepExpired(benchmark::State& state) {
  auto& db = fixture().db;
  // Picks messages 1000, 2000 and so on to 100,000, which makes 100 rows. Each expires its id in
  // milliseconds after kNowMs, from 1 to 100 seconds later, so none has reached its expiry at the
  // time given to the sweep. OR IGNORE passes over a row that would break a uniqueness rule.
  classify_exec(db,
                "INSERT OR IGNORE INTO extraction(message_id, kind, data_json, trusted, "
                "expires_at) SELECT id, 'otp', '{}', 1, " +
                    std::to_string(kNowMs) + " + id FROM message WHERE id % 1000 = 0;");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto n = orvel::triage::extraction::sweep_expired(tx, kNowMs - 3'600'000, kNowMs);
      if (!n) return std::unexpected(store::StoreError::query(n.error().message));
      // Marks the count as used, so the compiler cannot treat the result as dead.
      benchmark::DoNotOptimize(*n);
      return {};
    });
    samples.push_back(classify_ms_since(start));
    if (!r) throw std::runtime_error(r.error().display());
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_SweepExpired)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
