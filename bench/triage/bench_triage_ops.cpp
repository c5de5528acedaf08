// The triage operation frame on a real encrypted store:
//   BM_TriageOpFrame: home.meeting of one calendar event through the kernel's dispatcher
//     (decode, the caller's fence, one read job, encode) next to the same card read
//     directly in a read job; counters p50_ms, p99_ms and overhead_p50_ms (target: the
//     frame adds at most 1 ms to the service's time).
//   BM_RuleAddMany/0: rule.addMany of 500 new addresses without applyToPast through the
//     dispatcher over the real actions service; hold_p50_ms and hold_max_ms are the writer's
//     hold from begin to commit (target: at most 50 ms).
//   BM_RuleAddMany/1: the same with applyToPast on a 5,000-conversation Inbox, 100 of the
//     entries its senders; the hold is reported.
//   BM_ReviewAcceptMany: review.acceptMany of 500 move suggestions, one transaction each;
//     total_p50_ms for the call and longest_tx_ms for its longest transaction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops_world.h"
#include "orvel/actions/actions.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/contract/codec.h"
#include "orvel/core/time.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/db.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/meeting.h"
#include "orvel/triage/ops.h"
#include "orvel/triage/suggestions.h"

namespace {

namespace store = orvel::store;
namespace kernel = orvel::kernel;
using OpsClock = std::chrono::steady_clock;

constexpr std::int64_t kOpsStart = 1'800'000'000'000;
constexpr std::int64_t kOpsHour = 3'600'000;
constexpr int kOpsEvents = 1000;

void ops_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

void ops_seed(store::Db& db) {
  ops_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'owner@example.com', 200, 0, 'ok', 'https://www.googleapis.com/auth/calendar', 1, 1, 0);"
      "INSERT INTO calendar(id, account_id, remote_id, is_primary) VALUES (1, 1, 'primary', 1);");
  std::string sql;
  for (int i = 0; i < kOpsEvents; ++i) {
    const std::int64_t start = kOpsStart + i * 3 * kOpsHour;
    sql +=
        "INSERT INTO calendar_event(calendar_id, remote_id, ical_uid, title, starts_at, ends_at, "
        "all_day, organizer_email, attendees_json, conference_json, start_tz, description) "
        "VALUES (1, 'e" +
        std::to_string(i) + "', 'uid" + std::to_string(i) + "', 'Meeting " + std::to_string(i) +
        "', " + std::to_string(start) + ", " + std::to_string(start + kOpsHour) +
        ", 0, 'org@example.com', '[{\"email\":\"owner@example.com\",\"self\":true},"
        "{\"email\":\"org@example.com\",\"organizer\":true},{\"email\":\"a@example.com\"}]', "
        "'{\"url\":\"https://meet.google.com/abc\"}', 'America/New_York', 'Agenda');";
  }
  ops_exec(db, sql);
}

void BM_TriageOpFrame(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = std::make_shared<store::Db>(
      orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
  ops_seed(*db);
  asio::io_context io;
  kernel::Registry registry;
  orvel::triage::ops::register_operations(registry);
  auto builder = kernel::Ctx::builder();
  builder.clock(std::make_shared<kernel::ManualClock>(kOpsStart));
  builder.provide<store::Db>(db);
  const kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
  const auto zone = orvel::core::time::TimeZone::utc();

  std::vector<double> framed;
  std::vector<double> direct;
  std::int64_t next = 1;
  for (auto _ : state) {
    const nlohmann::json input = {{"eventId", next}};
    auto start = OpsClock::now();
    auto out =
        orvel::testing::run(io, dispatcher.call("home.meeting", kernel::Caller::ui("main"), input));
    if (!out) throw std::runtime_error(out.error().message);
    framed.push_back(std::chrono::duration<double, std::milli>(OpsClock::now() - start).count());

    start = OpsClock::now();
    auto r = db->read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      auto card =
          orvel::triage::meeting::detail(conn, store::AccountFilter::all(),
                                         {.event_id = orvel::contract::ids::EventId(next)}, zone);
      if (!card) throw std::runtime_error(card.error().message);
      benchmark::DoNotOptimize(card);
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    direct.push_back(std::chrono::duration<double, std::milli>(OpsClock::now() - start).count());
    next = next % kOpsEvents + 1;
  }
  const double framed_p50 = orvel::bench::percentile(framed, 0.5);
  state.counters["p50_ms"] = framed_p50;
  state.counters["p99_ms"] = orvel::bench::percentile(framed, 0.99);
  state.counters["overhead_p50_ms"] = framed_p50 - orvel::bench::percentile(direct, 0.5);
}
BENCHMARK(BM_TriageOpFrame)->Unit(benchmark::kMillisecond)->Iterations(500);

// ---- rule and review operations over the real actions service ------------------------------

namespace actions = orvel::actions;
using RopsDuration = std::chrono::duration<double, std::milli>;

constexpr int kRopsInbox = 5000;
constexpr int kRopsBatch = 500;

// An account, 5,000 Inbox conversations of one message each from 100 senders, classified by
// the model and labelled Inbox, with their projected rows written as the projection would.
void rops_seed(store::Db& db) {
  const std::string n = std::to_string(kRopsInbox);
  const std::string now = std::to_string(kOpsStart);
  const std::string each =
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n + ") ";
  ops_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100) "
      "INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', 'sender' || i "
      "|| '@example.com', 'example.com' FROM s;" +
          each +
          "INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i FROM s;" +
          each +
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state, subject, snippet, from_participant) SELECT i, "
          "1, i, 'm' || i, " +
          now + " - i * 60000, " + now +
          " - i * 60000, 0, 'raw', 'Subject ' || i, 'Snippet ' || i, 1 + i % 100 FROM s;" + each +
          "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
          "last_inbound_at, in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, "
          "snoozed_until, has_attachments, has_otp, has_invite, has_draft, has_pending_intent, "
          "from_participant, subject, snippet, message_count, badges_json, rev) SELECT i, 1, i, " +
          now + " - i * 60000, " + now +
          " - i * 60000, 1, 0, 0, 'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, 1 + i % 100, "
          "'Subject ' || i, 'Snippet ' || i, 1, '[]', i FROM s;" +
          each +
          "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
          "SELECT i, 'primary', 0, 'llm', 0 FROM s;"
          "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (1, 1, 'INBOX', "
          "'INBOX', 'system');" +
          each + "INSERT INTO message_label(message_id, label_id) SELECT i, 1 FROM s;");
}

using RopsWorld = orvel::bench::TriageOpsWorld;

// Arg 0: rule.addMany of 500 new addresses without applyToPast; arg 1: with it, on the
// 5,000-conversation Inbox, every entry one of the Inbox's senders or a new address.
void BM_RuleAddMany(benchmark::State& state) {
  RopsWorld w(kOpsStart, rops_seed);
  const bool past = state.range(0) != 0;
  std::vector<double> holds;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < kRopsBatch; ++i) {
      entries.push_back(past && i < 100 ? "sender" + std::to_string(i + 1) + "@example.com"
                                        : "r" + std::to_string(round) + "p" + std::to_string(i) +
                                              "@bulk.example");
    }
    ++round;
    w.holds->clear();
    state.ResumeTiming();
    auto out = w.call("rule.addMany",
                      {{"route", "notifications"}, {"entries", entries}, {"applyToPast", past}});
    state.PauseTiming();
    if (out.at("actionIds").size() != kRopsBatch) throw std::runtime_error("not all added");
    holds.push_back(w.longest());
    // Each round starts from the same rules and routes.
    ops_exec(*w.db,
             "DELETE FROM rule; UPDATE classification SET category = 'primary', decided_by = "
             "'llm'; UPDATE conv_index SET in_inbox = 1, placement = 'primary'");
    state.ResumeTiming();
  }
  state.counters["hold_p50_ms"] = orvel::bench::percentile(holds, 0.5);
  state.counters["hold_max_ms"] = *std::ranges::max_element(holds);
}
BENCHMARK(BM_RuleAddMany)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RuleAddMany)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// review.acceptMany of 500 pending move suggestions, one transaction each: the call's total
// time and the longest single transaction.
void BM_ReviewAcceptMany(benchmark::State& state) {
  RopsWorld w(kOpsStart, rops_seed);
  // The rounds alternate the view, so that no suggestion names the view it is already in.
  std::vector<std::string> params;
  for (const char* view : {"bullshit", "paper_trail"}) {
    auto text = orvel::contract::to_text(orvel::contract::actions::ActionKind(
        orvel::contract::actions::kind::Recategorize{orvel::contract::enums::ViewKey(view)}));
    if (!text) throw std::runtime_error("params");
    params.push_back(std::move(*text));
  }
  std::vector<double> totals;
  std::vector<double> longest;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string first = std::to_string(round * kRopsBatch + 1);
    ops_exec(*w.db,
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 500) "
             "INSERT INTO suggestion(id, account_id, conversation_id, kind, params_json, why, "
             "confidence, source_version, status, created_at) SELECT " +
                 first + " + i - 1, 1, i * 7, 'recategorize', '" + params[round % 2] +
                 "', 'why', 0.8, 0, 'pending', i FROM s");
    nlohmann::json ids = nlohmann::json::array();
    for (int i = 0; i < kRopsBatch; ++i) ids.push_back(round * kRopsBatch + 1 + i);
    ++round;
    w.holds->clear();
    state.ResumeTiming();
    const auto start = OpsClock::now();
    auto out = w.call("review.acceptMany", {{"suggestionIds", ids}});
    totals.push_back(RopsDuration(OpsClock::now() - start).count());
    state.PauseTiming();
    int failed = 0;
    std::string first_error;
    for (const auto& item : out.at("items")) {
      if (!item.at("ok").get<bool>() && failed++ == 0) first_error = item.dump();
    }
    if (failed > 0)
      throw std::runtime_error(std::to_string(failed) + " failed, first " + first_error);
    longest.push_back(w.longest());
    state.ResumeTiming();
  }
  state.counters["total_p50_ms"] = orvel::bench::percentile(totals, 0.5);
  state.counters["longest_tx_ms"] = *std::ranges::max_element(longest);
}
BENCHMARK(BM_ReviewAcceptMany)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
