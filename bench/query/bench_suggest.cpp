// The search palette while the user types, and a view edit over a long action journal.
//
// BM_SuggestKeystroke: search.suggest for a two-letter and a five-letter text over a
// generated mailbox (one account, 20,000 correspondents with names, messages from them and
// to some of them, one attachment in ten messages), one read job per keystroke as the
// operation runs it. A user types a key every 100-150 ms; the palette must answer inside
// one (p95 at most 10 ms).
//
// BM_ViewUpsertLongJournal: a viewEdit action creating a view, call to commit, with
// 1,000,000 journaled effects of other entities (the id allocation must not read them).
//
//   bench_query --benchmark_filter="BM_SuggestKeystroke|BM_ViewUpsertLongJournal"   # 200,000
//   bench_query --benchmark_filter="BM_SuggestKeystroke|BM_ViewUpsertLongJournal" --messages=20000
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "bench_cache.h"
#include "orvel/actions/actions.h"
#include "orvel/base/expected.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/query/effects.h"
#include "orvel/query/suggest.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"

namespace suggest_bench {

namespace sync = orvel::sync;
namespace query = orvel::query;
namespace fs = std::filesystem;
using orvel::store::Db;

// Read both as part of the cached file's key and as the bound of the fill loop, so it must hold
// its final value before suggest_db() first runs; the last declaration of this file hands it to
// the --messages flag for that reason.
std::size_t g_suggest_messages = 200'000;
constexpr std::size_t kPeople = 20'000;
constexpr std::int64_t kAccount = 1;
constexpr std::int64_t kStart = 1'700'000'000'000;
// Part of the cached file's name: raise it whenever write_batch, fill_suggest or the name lists
// change, or a file filled by the earlier code is opened again.
constexpr int kSuggestMailboxVersion = 1;

// Only "alice" begins with "al", so both typed texts of BM_SuggestKeystroke aim at the same first
// name, which one correspondent in 16 has: 1,250 of the 20,000.
constexpr std::array<std::string_view, 16> kFirst = {
    "alice", "bruno", "chloe", "daniel", "emma",  "felix", "grace", "hugo",
    "irene", "jonas", "karin", "liam",   "maria", "noah",  "olga",  "paul"};
constexpr std::array<std::string_view, 8> kLast = {"smith",  "meyer", "rossi", "novak",
                                                   "dubois", "silva", "berg",  "kowalski"};

std::string person(std::size_t i) {
  return std::string(kFirst[i % kFirst.size()]) + "." +
         std::string(kLast[(i / kFirst.size()) % kLast.size()]) + std::to_string(i) +
         "@example.org";
}

sync::Result<void> write_batch(sync::SyncTx& tx, sync::LabelId inbox, std::size_t from,
                               std::size_t to) {
  // Seeded by the batch's first index, so a batch draws the same correspondents on every fill,
  // whatever the size of the whole mailbox.
  std::mt19937_64 rng(from);
  for (std::size_t i = from; i < to; ++i) {
    // Drawn for every message, since the correspondent is needed in either direction: as the
    // sender of incoming mail or the recipient of the user's own.
    const std::size_t who = rng() % kPeople;
    // Three consecutive messages share a thread, and a thread may cross two batches: messages 1998
    // and 1999 end the first batch in "t666", and message 2000 opens the second in the same one.
    // The remote key must therefore be the same text in both.
    ORVEL_TRY(auto conversation,
              tx.conversation(sync::AccountId(kAccount), "t" + std::to_string(i / 3)));
    sync::MessageRow row;
    row.account_id = sync::AccountId(kAccount);
    row.conversation_id = conversation;
    row.remote_id = "m" + std::to_string(i);
    row.body_state = sync::BodyState::kMetadata;
    // One minute apart in index order, so a higher index is always a newer message; 200,000 of
    // them span about 139 days.
    row.sent_at = kStart + static_cast<std::int64_t>(i) * 60'000;
    row.internal_at = row.sent_at;
    row.subject = "Budget review " + std::to_string(i % 997);
    // One message in eight is the user's own, to a correspondent.
    const bool outgoing = i % 8 == 0;
    row.is_outgoing = outgoing;
    const std::string sender = outgoing ? "owner@example.com" : person(who);
    ORVEL_TRY(row.from_participant,
              tx.sender_participant(sender, std::string(kFirst[who % kFirst.size()]) + " " +
                                                std::string(kLast[who % kLast.size()])));
    ORVEL_TRY(auto id, tx.insert_message(row));
    if (!outgoing) {
      const std::array<sync::LabelId, 1> labels = {inbox};
      ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
    } else {
      // Only the user's own messages get recipient rows. The sent_recipient statement in
      // fill_suggest counts all recipient rows without testing the direction, so giving incoming
      // mail recipients here would distort it.
      ORVEL_TRY(auto p, tx.participant(person(who), std::nullopt));
      std::vector<sync::RecipientRow> to_list = {{sync::RecipientRole::kTo, 0, p, std::nullopt}};
      ORVEL_TRY_VOID(tx.set_recipients(id, to_list));
    }
    // Body and stems stay empty: the indexed text is the subject and the sender's address alone,
    // which keeps the fill short.
    ORVEL_TRY_VOID(tx.fts_put(id, sync::FtsRow{.subject = *row.subject,
                                               .people = sender,
                                               .body = "",
                                               .stems = "",
                                               .attachments = ""}));
    tx.touch_conversation(conversation);
  }
  return {};
}

// Builds the file in three steps that depend on their order: the account and inbox label, then the
// messages in writes of 2,000, then the rows derived from those messages by SQL.
void fill_suggest(const fs::path& path) {
  Db db = orvel::bench::open_bench_db(path, 11, false);
  sync::SqlStore store(db);
  sync::LabelId inbox;
  // Each call is one write of its own. A failed one becomes an exception, because fill_suggest
  // returns nothing through which it could report the error.
  auto run = [&](auto body) {
    auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
    if (!r) throw std::runtime_error(sync::to_text(r.error()));
  };
  run([&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(1), "group"}));
    sync::AccountRow account;
    account.id = sync::AccountId(kAccount);
    account.provider = "gmail";
    account.address = "owner@example.com";
    account.status = sync::AccountStatus::kOk;
    account.context_group_id = group;
    ORVEL_TRY_VOID(tx.put_account(account));
    sync::LabelRow row;
    row.account_id = sync::AccountId(kAccount);
    row.remote_id = "INBOX";
    row.name = "INBOX";
    row.role = "inbox";
    // Sets the variable of the enclosing function through the reference capture; the batches below
    // label their messages with it, so this write has to come first.
    ORVEL_TRY(inbox, tx.put_label(row));
    return {};
  });
  for (std::size_t from = 0; from < g_suggest_messages; from += 2000) {
    const std::size_t to = std::min(g_suggest_messages, from + 2000);
    run([&](sync::SyncTx& tx) { return write_batch(tx, inbox, from, to); });
  }
  // Attachments, what the user sent whom, and saved searches, as the pipelines keep them.
  auto extra = db.write([](orvel::store::WriteTx& tx) {
    // Must follow the batches, as the first two statements select from the rows they wrote.
    // sent_recipient gets one row per person written to, with the first and last time and the
    // number of messages; the literal 1 is kAccount.
    return tx.conn().exec(
        "INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) "
        "SELECT id, '2', 'budget-' || id || '.pdf', 0, 'openable' FROM message WHERE id % 10 = 0;"
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "SELECT 1, mr.participant_id, MIN(m.sent_at), MAX(m.sent_at), COUNT(*) FROM "
        "message_recipient mr JOIN message m ON m.id = mr.message_id GROUP BY mr.participant_id;"
        "INSERT INTO saved_search(id, name, query, ord) VALUES (1, 'Alerts', 'is:unread', 1), "
        "(2, 'Budget', 'subject:budget', 2);");
  });
  if (!extra) throw std::runtime_error(extra.error().display());
  orvel::bench::checkpoint(db);
}

Db& suggest_db() {
  // Opened on the first call, shared by both text lengths and never deleted, so no static
  // destructor closes the store after main has returned.
  static Db* db = [] {
    const fs::path path = orvel::bench::cached_file(
        "suggest-v" + std::to_string(kSuggestMailboxVersion), g_suggest_messages, fill_suggest);
    return new Db(orvel::bench::open_bench_db(path, 11, false));
  }();
  return *db;
}

// Each iteration is one keystroke: the text grows letter by letter up to the prefix and the
// last keystroke's timing is the one counted.
void BM_SuggestKeystroke(benchmark::State& state) {
  // Fetched before the loop, because the first call may have to fill the whole mailbox.
  Db& db = suggest_db();
  // The argument selects the text, which then stays the same for all iterations of the run: 2
  // gives "al", 5 gives "alice".
  const std::string text = state.range(0) == 2 ? "al" : "alice";
  std::vector<double> ms;
  std::size_t groups = 0;
  for (auto _ : state) {
    // Timed by hand because the percentiles need each single duration; the span covers the whole
    // read call, not just the query inside it.
    const auto start = std::chrono::steady_clock::now();
    auto out = db.read([&](const orvel::store::Connection& c)
                           -> std::expected<std::size_t, orvel::store::StoreError> {
      // The time passed is about nine and a half years after kStart, later than the newest message
      // of the default mailbox.
      auto found =
          query::search::suggest(c, orvel::store::AccountFilter::all(), text, 5,
                                 kStart + 300'000'000'000, orvel::core::time::TimeZone::utc());
      if (!found) throw std::runtime_error(found.error().message);
      return found->groups.size();
    });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    // The count of the last iteration is the one reported, and 0 if that read failed.
    groups = out ? *out : 0;
  }
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p95_ms"] = orvel::bench::percentile(ms, 0.95);
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["messages"] = static_cast<double>(g_suggest_messages);
}
BENCHMARK(BM_SuggestKeystroke)->Unit(benchmark::kMillisecond)->Iterations(100)->Arg(2)->Arg(5);

void BM_ViewUpsertLongJournal(benchmark::State& state) {
  // The size and the version are literals here, so --messages does not affect this journal; a
  // change to the SQL below needs a new name.
  const fs::path path = orvel::bench::cached_file("journal-v1", 1'000'000, [](const fs::path& p) {
    Db db = orvel::bench::open_bench_db(p, 12, false);
    auto filled = db.write([](orvel::store::WriteTx& tx) {
      // Makes 10,000 actions with 100 effects each. Effect i belongs to action i / 100 at position
      // i % 100, so effect 12,345 is number 45 of action 123; both statements must format the id
      // alike for the two to match.
      return tx.conn().exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
          "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
          "params_json, undo_class, status, device_id, created_at) SELECT "
          "printf('00000000-0000-7000-8000-%012d', i), i + 1, 'archive', 'user', 'ui:main', "
          "'[]', '{}', '{}', 'reversible', 'applied', 'bench', i FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
          "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
          "SELECT printf('00000000-0000-7000-8000-%012d', i / 100), i % 100, "
          "'conversation_state', i, 'placement', 1 FROM n;");
    });
    if (!filled) throw std::runtime_error(filled.error().display());
    orvel::bench::checkpoint(db);
  });
  // Declared before the kernel and the actions built on it, so it is destroyed after them.
  Db db = orvel::bench::open_bench_db(path, 12, false);
  // Supplies an executor only: this function never runs the context.
  asio::io_context io;
  auto clock = std::make_shared<orvel::kernel::ManualClock>(kStart);
  orvel::kernel::EventBus bus;
  auto kernel = orvel::kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
  auto registry = std::make_shared<orvel::kernel::EffectRegistry>();
  // Rule views only: no prompt view's answers to drop.
  query::effects::register_effects(*registry, nullptr);
  orvel::actions::ActionsDeps deps;
  deps.effects = registry;
  deps.timers = kernel.due;
  deps.clock = clock;
  orvel::actions::Actions actions(deps);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    orvel::contract::types::query::ViewDefInput view;
    view.kind = orvel::contract::types::query::ViewDefKind::kRule;
    // A new name in each iteration, and no id set, so every edit creates a view instead of
    // changing the previous one.
    view.name = "View " + std::to_string(++n);
    view.rule = "from:alice";
    orvel::contract::actions::ActionRequest request;
    request.kind = orvel::contract::actions::kind::ViewEdit{
        orvel::contract::types::query::ViewEditUpsert{view}};
    request.target = orvel::contract::actions::target::None{};
    // The request is already built here, so the time covers only the write, from the call until it
    // returns.
    const auto start = std::chrono::steady_clock::now();
    auto done =
        db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
          // A refused action throws and ends the benchmark run; a failure of the write itself
          // comes back in `done` and is reported below.
          auto applied = actions.apply(tx, orvel::kernel::Caller::ui("main"), request);
          if (!applied) throw std::runtime_error(applied.error().message);
          return {};
        });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!done) state.SkipWithError("the edit failed");
  }
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p95_ms"] = orvel::bench::percentile(ms, 0.95);
}
BENCHMARK(BM_ViewUpsertLongJournal)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace suggest_bench

// Evaluated during static initialisation for its effect on the size, before the benchmarks use it.
const bool kSuggestSizedByFlag =
    orvel::bench::sized_by_messages_flag(suggest_bench::g_suggest_messages);
