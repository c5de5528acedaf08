// The Home brief and the Inbox re-route on a real encrypted store:
//   BM_HomeBrief: home::brief in one read transaction over 10,000 Inbox conversations, 500 of
//     them tracked, 400 snoozed (half due back today) and 300 awaiting a reply; counters
//     p50_ms and p99_ms (target: p99 at most 50 ms).
//   BM_ApplyToPast: effects::apply_to_inbox of a sender rule over a 20,000-conversation Inbox
//     (the 5,000 with the newest mail examined, 1 in 10 of them re-routed) inside one write
//     transaction; hold_ms is the writer hold from begin to commit (a sync batch tolerates
//     50 ms), rerouted the conversations re-routed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/home.h"

namespace {

namespace store = orvel::store;
namespace triage = orvel::triage;
using HClock = std::chrono::steady_clock;

constexpr std::int64_t kHomeNow = 1'800'000'000'000;

void home_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// `n` Inbox conversations of one message each, from 100 senders; projected rows written as
// the projection would.
void home_seed(store::Db& db, int n) {
  const std::string count = std::to_string(n);
  const std::string now = std::to_string(kHomeNow);
  home_exec(db,
            "INSERT INTO context_group(id, name) VALUES (1, 'g');"
            "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
            "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
            "'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100) "
            "INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', 'sender' || "
            "i || '@example.com', 'example.com' FROM s;"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i FROM "
                "s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                "internal_at, is_outgoing, body_state, subject, snippet, from_participant) "
                "SELECT i, 1, i, 'm' || i, " +
                now + " - i * 60000, " + now +
                " - i * 60000, 0, 'raw', 'Subject ' || i, 'Snippet of ' || i, 1 + i % 100 FROM "
                "s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO conv_index(conversation_id, account_id, cluster_id, "
                "last_message_at, last_inbound_at, in_inbox, unread, starred, placement, urgent, "
                "vip, pinned, tracked, snoozed_until, has_attachments, has_otp, has_invite, "
                "has_draft, has_pending_intent, from_participant, subject, snippet, "
                "message_count, badges_json, rev) SELECT i, 1, i, " +
                now + " - i * 60000, " + now +
                " - i * 60000, 1, i % 2, 0, CASE WHEN i % 25 = 0 THEN 'snoozed' ELSE 'primary' "
                "END, 0, i % 50 = 0, 0, i % 20 = 0, CASE WHEN i % 25 = 0 THEN " +
                now +
                " + (i % 50) * 3600000 END, 0, 0, 0, 0, 0, 1 + i % 100, 'Subject ' || i, "
                "'Snippet of ' || i, 1, '[]', i FROM s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO classification(message_id, category, urgent, decided_by, "
                "needs_reply, created_at) SELECT i, 'primary', 0, 'llm', i % 33 = 0, 0 FROM s;");
}

void BM_HomeBrief(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  home_seed(db, 10'000);
  const auto zone = *orvel::core::time::TimeZone::named("Europe/Berlin");
  std::vector<double> samples;
  std::size_t blocks = 0;
  for (auto _ : state) {
    const auto start = HClock::now();
    auto r = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      auto brief = triage::home::brief(conn, store::AccountFilter::all(), {}, kHomeNow, zone);
      if (!brief) throw std::runtime_error(brief.error().message);
      blocks = brief->blocks.size();
      benchmark::DoNotOptimize(brief);
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    samples.push_back(std::chrono::duration<double, std::milli>(HClock::now() - start).count());
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_HomeBrief)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ApplyToPast(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  home_seed(db, 20'000);
  triage::StoredRule rule;
  rule.kind = triage::RuleKind::kSender;
  rule.matcher = "sender7@example.com";
  rule.route = "notifications";
  std::vector<double> holds;
  std::uint32_t rerouted = 0;
  for (auto _ : state) {
    orvel::kernel::EffectLog log;
    const auto start = HClock::now();
    // Each round re-routes the same mail afresh: the route is put back first.
    auto r = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto n = triage::effects::apply_to_inbox(tx, rule, log);
      if (!n) throw std::runtime_error(n.error().message);
      rerouted = *n;
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    holds.push_back(std::chrono::duration<double, std::milli>(HClock::now() - start).count());
    state.PauseTiming();
    // The seed has no label rows, so the re-projection took the re-routed mail out of the
    // Inbox: it goes back too.
    home_exec(db,
              "UPDATE classification SET category = 'primary', decided_by = 'llm';"
              "UPDATE conv_index SET in_inbox = 1, placement = 'primary' WHERE in_inbox = 0");
    state.ResumeTiming();
  }
  state.counters["hold_p50_ms"] = orvel::bench::percentile(holds, 0.5);
  state.counters["hold_p99_ms"] = orvel::bench::percentile(holds, 0.99);
  state.counters["rerouted"] = rerouted;
}
BENCHMARK(BM_ApplyToPast)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
