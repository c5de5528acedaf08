// The Home brief and the Inbox re-route on a real encrypted store:
//   BM_HomeBrief: home::brief in one read transaction over 10,000 Inbox conversations, 500 of
//     them tracked, 400 snoozed (half due back today) and 300 awaiting a reply; counters
//     p50_ms and p99_ms (target: p99 at most 50 ms).
//   BM_ApplyToPast: effects::apply_to_inbox of a sender rule over a 20,000-conversation Inbox
//     (the 5,000 with the newest mail examined, 1 in 10 of them re-routed) inside one write
//     transaction; hold_ms is the writer hold from begin to commit (a sync batch tolerates
//     50 ms), rerouted the conversations re-routed.
//   BM_ReviewList: review.list through the dispatcher with 500 pending sender-rule proposals
//     over 200,000 messages of 500 senders, each proposal's detail counting its sender's
//     mail; p50_ms and p99_ms (target: p99 at most 200 ms).
//   BM_SortDecide: sort.decide through the dispatcher over the real actions service, each
//     decision moving another Inbox conversation out of its view (one journaled
//     recategorize); p50_ms and p99_ms (target: p50 at most 2 ms).
//   BM_TrackTeachPage: trackLearning.list through the dispatcher, the first page (100 sent
//     messages) of the Track teaching list over 5,000 sent messages carrying 2,500 Track
//     labels and 2,500 Track actions by hand; p50_ms and p99_ms (target: at most 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops_world.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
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

// `n` Inbox conversations of one message each, from `senders` senders; projected rows
// written as the projection would.
void home_seed(store::Db& db, int n, int senders = 100) {
  const std::string count = std::to_string(n);
  const std::string from = std::to_string(senders);
  const std::string now = std::to_string(kHomeNow);
  home_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
      "'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
          from +
          ") INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', 'sender' || "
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
          " - i * 60000, 0, 'raw', 'Subject ' || i, 'Snippet of ' || i, 1 + i % " + from +
          " FROM "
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
          now + " + (i % 50) * 3600000 END, 0, 0, 0, 0, 0, 1 + i % " + from +
          ", 'Subject ' || i, "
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

constexpr int kReviewSenders = 500;

// 200,000 messages of 500 senders, and one pending sender-rule proposal for each sender,
// pointing at one of the sender's conversations.
void review_seed(store::Db& db) {
  home_seed(db, 200'000, kReviewSenders);
  std::string sql;
  for (int i = 1; i <= kReviewSenders; ++i) {
    triage::RuleInput rule{.kind = triage::RuleKind::kSender,
                           .matcher = "sender" + std::to_string(i) + "@example.com",
                           .route = orvel::contract::enums::ViewKey("notifications")};
    auto params = orvel::contract::to_text(
        orvel::contract::actions::ActionKind(orvel::contract::actions::kind::RuleEdit{
            orvel::contract::types::triage::RuleEditUpsert{std::move(rule)}}));
    if (!params) throw std::runtime_error("rule proposal params");
    std::string quoted;
    for (char c : *params) {
      quoted += c;
      if (c == '\'') quoted += c;
    }
    // Sender i wrote message i - 1 (and every 500th after it).
    sql +=
        "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, why, "
        "confidence, source_version, status, created_at) VALUES (1, " +
        std::to_string(i == 1 ? kReviewSenders : i - 1) + ", 'create_sender_rule', '" + quoted +
        "', 'You moved 3 of their messages', 0.8, 0, 'pending', " + std::to_string(i) + ");";
  }
  home_exec(db, sql);
}

void BM_ReviewList(benchmark::State& state) {
  orvel::bench::TriageOpsWorld w(kHomeNow, review_seed);
  std::vector<double> samples;
  std::size_t items = 0;
  for (auto _ : state) {
    const auto start = HClock::now();
    auto out = w.call("review.list", nlohmann::json::object());
    samples.push_back(std::chrono::duration<double, std::milli>(HClock::now() - start).count());
    items = 0;
    for (const auto& g : out.at("groups")) items += g.at("items").size();
  }
  if (items != kReviewSenders) throw std::runtime_error("not every proposal listed");
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ReviewList)->Unit(benchmark::kMillisecond)->Iterations(30);

// The Inbox of BM_HomeBrief with the label rows the re-projection reads: each decision takes
// one more conversation out of its view.
void sort_seed(store::Db& db) {
  home_seed(db, 10'000);
  home_exec(db,
            "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (1, 1, 'INBOX', "
            "'INBOX', 'system'); INSERT INTO message_label(message_id, label_id) SELECT id, 1 "
            "FROM message");
}

void BM_SortDecide(benchmark::State& state) {
  orvel::bench::TriageOpsWorld w(kHomeNow, sort_seed);
  std::vector<double> samples;
  std::int64_t thread = 0;
  for (auto _ : state) {
    // Snoozed conversations sit outside the Inbox's views; the next one that is in.
    do {
      ++thread;
    } while (thread % 25 == 0);
    const nlohmann::json input = {{"threadId", thread}, {"view", "notifications"}};
    const auto start = HClock::now();
    auto out = w.call("sort.decide", input);
    samples.push_back(std::chrono::duration<double, std::milli>(HClock::now() - start).count());
    if (!out.contains("actionId") || out.at("actionId").is_null()) {
      throw std::runtime_error("the decision moved nothing: " + out.dump());
    }
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_SortDecide)->Unit(benchmark::kMillisecond)->Iterations(300);

// 5,000 sent conversations of one message each; odd messages labelled on the teaching list,
// even conversations tracked by hand through a journaled Track action.
void teach_seed(store::Db& db) {
  home_seed(db, 5'000);
  auto params = orvel::contract::to_text(
      orvel::contract::actions::ActionKind(orvel::contract::actions::kind::Track{.days = 3}));
  if (!params) throw std::runtime_error("track params");
  std::string quoted;
  for (char c : *params) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  const std::string now = std::to_string(kHomeNow);
  home_exec(db,
            "UPDATE message SET is_outgoing = 1;"
            "INSERT INTO track_label(message_id, account_id, days, note, source, labeled_at) "
            "SELECT id, 1, 3, NULL, 'teach', " +
                now +
                " - id FROM message WHERE id % 2 = 1;"
                "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
                "params_json, undo_class, status, device_id, created_at) SELECT 'a' || id, id, "
                "'track', 'user', 'ui', '[1]', '{}', '" +
                quoted + "', 'reversible', 'applied', 'd', " + now +
                " FROM message WHERE id % 2 = 0;"
                "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, "
                "before_json, after_json, after_version) SELECT 'a' || id, 0, "
                "'conversation_state', CAST(id AS TEXT), 'track_status', 'null', '\"waiting\"', "
                "1 FROM message WHERE id % 2 = 0;");
}

void BM_TrackTeachPage(benchmark::State& state) {
  orvel::bench::TriageOpsWorld w(kHomeNow, teach_seed);
  std::vector<double> samples;
  std::size_t labelled = 0;
  for (auto _ : state) {
    const auto start = HClock::now();
    auto out = w.call("trackLearning.list", nlohmann::json::object());
    samples.push_back(std::chrono::duration<double, std::milli>(HClock::now() - start).count());
    labelled = 0;
    for (const auto& item : out.at("items")) labelled += item.contains("label") ? 1 : 0;
  }
  if (labelled == 0) throw std::runtime_error("the page shows no label");
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["labelled"] = static_cast<double>(labelled);
}
BENCHMARK(BM_TrackTeachPage)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
