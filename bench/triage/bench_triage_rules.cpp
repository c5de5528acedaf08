// Rule matching and the ingest hook on a real encrypted store:
//   BM_FirstMatch: rules::first_match over 200 enabled rules (20 of them query rules, each
//     with the trash-and-spam check of its conversation) for a message none of them matches;
//     counters p50_ms and p99_ms (target: p50 at most 1 ms).
//   BM_HookBatch: the classify hook for 1,000 incoming inbox messages inside one write
//     transaction; hook_ms is the hooks' share of the writer hold (target: at most 10 ms).
//   BM_ListLabel: rules::list_label of one list on a store of 200,000 messages of 200 lists
//     (each list's id also contained in another's) over two accounts, the caller seeing one;
//     p50_ms and p99_ms reported (the substring scan over list ids; no target).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/rules.h"

namespace {

namespace kernel = orvel::kernel;
namespace store = orvel::store;
namespace triage = orvel::triage;
using Clock = std::chrono::steady_clock;

// Converts to floating-point milliseconds before counting, so short spans keep their fraction: 250
// microseconds give 0.25, where an integer count would give 0. Start must come from the same
// steady clock, which wall-clock adjustments don't move.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using orvel::bench::percentile;

// Runs the text in a write transaction of its own and throws when it fails, so a benchmark stops
// at a broken seed instead of timing a half-filled store. Several statements joined in one string
// share that transaction.
void exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// Seeds the rules once, then times the matcher with facts chosen so that no rule fits, which keeps
// an early hit from shortening the scan. The percentiles come from the hand-taken samples, not
// from the library's own loop time, which also covers loading the rules.
void BM_FirstMatch(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  kernel::EffectLog log;
  auto made = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    for (int i = 0; i < 200; ++i) {
      triage::RuleInput in;
      if (i % 10 == 0) {
        in.kind = triage::RuleKind::kQuery;
        in.matcher = "subject:\"quarterly " + std::to_string(i) + "\" from:billing";
      } else if (i % 3 == 0) {
        in.kind = triage::RuleKind::kDomain;
        in.matcher = "vendor" + std::to_string(i) + ".example";
      } else {
        in.kind = triage::RuleKind::kSender;
        in.matcher = "person" + std::to_string(i) + "@example.com";
      }
      in.route = orvel::contract::enums::ViewKey("notifications");
      auto r = triage::rules::upsert(tx, in, triage::Origin::kUser, false, i, log);
      // The write callback has to answer with a store error, so the rule error's message is
      // carried over into one and thrown below.
      if (!r) return std::unexpected(store::StoreError::query(r.error().message));
    }
    return {};
  });
  if (!made) throw std::runtime_error(made.error().display());
  std::vector<double> samples;
  triage::RuleFacts facts;
  facts.conversation = 1;
  facts.sender_address = "someone@else.example";
  facts.sender_domain = "else.example";
  facts.subject = "Lunch on Friday";
  facts.text = "Are you free?";
  facts.account = 1;
  for (auto _ : state) {
    auto r = db.read([&](const store::Connection& c) -> std::expected<bool, store::StoreError> {
      // The rules are loaded before the timer starts, so reading them from the store stays out of
      // the samples. They are read again in every iteration, under the same connection the match
      // uses.
      auto rules = triage::rules::enabled(c);
      if (!rules) return std::unexpected(store::StoreError::query(rules.error().message));
      triage::MatchContext ctx{c, {orvel::core::time::TimeZone::utc(), 1'800'000'000'000}};
      const auto start = Clock::now();
      auto hit = triage::rules::first_match(ctx, *rules, facts);
      samples.push_back(ms_since(start));
      return hit.has_value() && *hit != nullptr;
    });
    if (!r) throw std::runtime_error(r.error().display());
    benchmark::DoNotOptimize(*r);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_FirstMatch)->Unit(benchmark::kMillisecond)->Iterations(200);

// Passes the hook bare message ids without inserting message rows, and times only the hook calls.
// The loop's own time also includes the commit and the cleanup, so hook_ms is the figure to
// compare with the target.
void BM_HookBatch(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  // Declared before the kernel, as the bus is, so both outlive it. The context only lends its
  // executor here; the benchmark never runs it.
  asio::io_context io;
  kernel::EventBus bus;
  auto clock = std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  auto k = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
  triage::TriageIngest hooks(k.jobs);
  // Lives outside the loop so ids go on from batch to batch: the first covers 1 to 1000, the
  // second 1001 to 2000. Restarting at 1 would present messages the hook has already seen.
  std::int64_t next = 1;
  std::vector<double> hook_ms;
  for (auto _ : state) {
    auto r = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // The timer starts inside the transaction and is read before the callback returns, which
      // leaves waiting for the writer and the commit out of the sample.
      const auto start = Clock::now();
      for (int i = 0; i < 1000; ++i) {
        kernel::IngestedMessage m;
        m.account = kernel::AccountId(1);
        m.message = kernel::MessageId(next++);
        m.internal_at = tx.now();
        m.metadata = true;
        m.in_inbox = true;
        if (auto done = hooks.on_message(tx, m); !done) {
          return std::unexpected(store::StoreError::query(done.error().message));
        }
      }
      hook_ms.push_back(ms_since(start));
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    // Empties the job table in a separate transaction after the sample is taken, so a later batch
    // doesn't run against rows piled up by earlier ones.
    exec(db, "DELETE FROM ai_job");
  }
  state.counters["hook_ms"] = percentile(hook_ms, 0.5);
}
BENCHMARK(BM_HookBatch)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListLabel(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  // Kept as text because it is spliced into the seed SQL, where message i is dated i minutes
  // before it. Message 205 has 205 % 200 = 5, so it belongs to news5.lists.example, and 1 + (205 /
  // 200) % 2 puts it in account 2; message 305 gets my-news5.lists.example in the same account.
  const std::string now = "1800000000000";
  // List n is "news<n>.lists.example"; list n + 100 is "my-news<n>.lists.example", whose id
  // contains list n's: the exact comparison decides.
  exec(db,
       "INSERT INTO context_group(id, name) VALUES (1, 'group');"
       "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
       "granted_scopes, can_write, context_group_id, created_at) VALUES "
       "(1, 'email', 'gmail', 'a@example.com', 200, 0, 'ok', '', 1, 1, 0), "
       "(2, 'email', 'gmail', 'b@example.com', 200, 1, 'ok', '', 1, 1, 0);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
       "INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1 + i % 2, 'c' || i FROM n;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
       "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
       "is_outgoing, body_state, subject, list_id) SELECT i, 1 + (i / 200) % 2, (i + 3) / 4, "
       "'m' || i, " +
           now + " - i * 60000, " + now +
           " - i * 60000, 0, 'raw', 'Issue ' || i, CASE WHEN i % 200 < 100 THEN 'News' || "
           "(i % 100) || ' <news' || (i % 100) || '.lists.example>' ELSE 'My news <my-news' || "
           "(i % 100) || '.lists.example>' END FROM n;");
  // Account 2 holds 500 of the 1,000 messages of every list, so the lookup has to pass over as
  // many rows of the other account and still finds a label.
  const auto filter = store::AccountFilter::only({2});
  std::vector<double> samples;
  std::string label;
  int n = 0;
  for (auto _ : state) {
    // The modulo keeps the name within the 100 plain lists that exist. With 50 iterations it asks
    // for news0 to news49, so no list is looked up twice.
    const std::string list = "news" + std::to_string(n++ % 100) + ".lists.example";
    auto r = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      const auto start = Clock::now();
      auto got = triage::rules::list_label(conn, list, filter);
      samples.push_back(ms_since(start));
      if (!got) return std::unexpected(store::StoreError::query(got.error().message));
      // Every list asked for has messages in account 2, so an empty answer means the seed and the
      // lookup disagree; it ends the run rather than counting as a fast sample.
      if (!*got) return std::unexpected(store::StoreError::query("no label for " + list));
      label = **got;
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_ListLabel)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
