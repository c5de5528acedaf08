// The knowledge base on a real store:
//   BM_KnowledgeList/<q>: the knowledge list over 20,000 items and 200 entities of one group,
//     newest 500 (q 0) or searched for a word of a tenth of them (q 1) (target p99 10 ms).
//   BM_KnowledgeCandidates/<filter>: the first page (100 rows) of the Teach AI lane over
//     100,000 messages, unrated (0) or all (1) (target p99 30 ms).
//   BM_SourceFactsInsert: the 12 facts of one owner's extraction of a message of its own
//     inserted in one write, each logged for undo, into the group of BM_KnowledgeList whose
//     20,000 items each left an effect in the action journal (target p50 2 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace flows = orvel::flows;
namespace store = orvel::store;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using orvel::bench::read_or_throw;

// Each object has a directory and store of its own, so the rows BM_SourceFactsInsert adds through
// the derived fixture do not reach the lists BM_KnowledgeList measures.
struct KnowledgeFixture {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));

  KnowledgeFixture() {
    // All rows go in as one write, parents first: the group, then the account and the entities in
    // it, then the items that refer to all three.
    auto filled = db.write([](store::WriteTx& tx) {
      // Items spread evenly: 20,000 over 200 entities is 100 each, the tiers rotate with i % 3,
      // and every tenth item names Zurich, 2,000 in all. Item 30, for example, is current, belongs
      // to entity 31 and mentions Zurich. Current items end at 4,000,000,000,000, later than the
      // time the benchmark passes in, so none has expired; for the others the CASE has no ELSE and
      // valid_until is null.
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'group');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
          "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT "
          "INTO knowledge_entity(id, context_group_id, kind, name) SELECT i, 1, 'person', "
          "'Person ' || i FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
          "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, "
          "content, origin, status, valid_from, valid_until, created_at, updated_at) SELECT i, 1, "
          "1, CASE i % 3 WHEN 0 THEN 'current' WHEN 1 THEN 'durable' ELSE 'historical' END, 1 + "
          "i % 200, 'Fact number ' || i || CASE WHEN i % 10 = 0 THEN ' about the Zurich office' "
          "ELSE ' about a project' END, 'user', 'accepted', i, CASE WHEN i % 3 = 0 THEN "
          "4000000000000 END, i, i FROM n;");
    });
    if (!filled) throw std::runtime_error(filled.error().display());
  }
};

void BM_KnowledgeList(benchmark::State& state) {
  // Filled on the first entry, before the timed loop, and kept for the second argument.
  static KnowledgeFixture f;
  flows::KnowledgeListInput input;
  // Lower case on purpose of the data: the stored word is "Zurich", so the search has to ignore
  // case to find it. The items counter shows whether it did.
  if (state.range(0) == 1) input.q = "zurich";
  std::vector<double> samples;
  // Holds the count of the last pass and is reported beside the times, so a list that comes back
  // empty does not pass for a fast one.
  std::size_t items = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    read_or_throw(f.db, [&](const store::Connection& c) {
      auto listed =
          flows::knowledge::list(c, orvel::kernel::Caller::ui("main"), input, 1'800'000'000'000);
      if (listed) items = listed->items.size();
      return listed.has_value();
    });
    samples.push_back(ms_since(start));
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_KnowledgeList)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

struct CandidatesFixture {
  static constexpr int kMessages = 100'000;
  // Serves both as the date of the newest message and as the time handed to the query, so the ages
  // of the messages stay the same whenever the benchmark runs.
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));

  CandidatesFixture() {
    // 100,000 incoming messages over 200 days, four to a conversation, from 1,000 senders
    // of which every tenth is a no-reply address; 300 of them rated.
    const std::string n = std::to_string(kMessages);
    // The order of the statements matters: messages point to participants and conversations,
    // conv_index is filled by selecting from conversation, and the ratings by selecting from
    // message, so each table has to be full before the next reads it.
    auto filled = db.write([&](store::WriteTx& tx) {
      // Message i goes to conversation 1 + (i - 1) / 4, so 1 to 4 share the first and 100,000
      // lands in 25,000, the last one made. Messages are 172,800 ms apart: number 100,000 is sent
      // at kNow and number 1 is 99,999 steps earlier, just under 200 days. Message 9 comes from
      // participant 10, a no-reply address. Ratings fall on multiples of 331, which makes 302; as
      // 331 is odd they alternate between 'not' and 'in', 151 of each.
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'group');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
          "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT "
          "INTO participant(id, kind, value_norm, registrable_domain) SELECT i, 'email', CASE "
          "WHEN i % 10 = 0 THEN 'no-reply' ELSE 'person' END || i || '@d' || (i % 50) || "
          "'.example', 'd' || (i % 50) || '.example' FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kMessages / 4) +
          ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 't' || i FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          n +
          ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state, subject, snippet, from_participant, from_name) "
          "SELECT i, 1, 1 + (i - 1) / 4, 'm' || i, " +
          std::to_string(kNow) + " - (" + n +
          " - i) * 172800, 0, 0, 'raw', 'Subject ' || i, 'Snippet ' || i, 1 + i % 1000, "
          "'Sender' FROM n;"
          "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
          "in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, has_attachments, "
          "has_otp, has_invite, has_draft, has_pending_intent, message_count, badges_json, rev) "
          "SELECT id, 1, id, 0, 1, 0, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, '[]', 1 FROM "
          "conversation;"
          "INSERT INTO knowledge_source(account_id, context_group_id, message_id, "
          "conversation_id, remote_message_id, verdict, state, subject, sent_at, created_at, "
          "updated_at) SELECT 1, 1, id, conversation_id, remote_id, CASE WHEN id % 2 = 0 THEN "
          "'in' ELSE 'not' END, 'done', subject, sent_at, 0, 0 FROM message WHERE id % 331 = 0;");
    });
    if (!filled) throw std::runtime_error(filled.error().display());
  }
};

void BM_KnowledgeCandidates(benchmark::State& state) {
  static CandidatesFixture f;
  // Argument 0 selects the unrated messages, which leaves out the rows with a rating; other values
  // select all messages.
  const auto filter = state.range(0) == 0 ? flows::KnowledgeCandidateFilter::kUnrated
                                          : flows::KnowledgeCandidateFilter::kAll;
  std::vector<double> samples;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    read_or_throw(f.db, [&](const store::Connection& c) {
      auto page =
          flows::knowledge_source::candidates(c, orvel::kernel::Caller::ui("main"), filter,
                                              std::nullopt, std::nullopt, CandidatesFixture::kNow);
      // Keeps the size of the last page for the rows counter, where a full first page shows as
      // 100.
      if (page) rows = page->items.size();
      return page.has_value();
    });
    samples.push_back(ms_since(start));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_KnowledgeCandidates)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// The items of the list fixture as the journal holds them: each one created by an action.
struct FactsFixture : KnowledgeFixture {
  // The base constructor has finished by now, so items 1 to 20,000 exist when the journal rows
  // that name them are written.
  FactsFixture() {
    auto filled = db.write([](store::WriteTx& tx) {
      // A single action 'a' owns all 20,000 effects, numbered by ord. entity_key is text, hence
      // the cast: item 17 is stored under '17'.
      return tx.conn().exec(
          "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
          "params_json, undo_class, status, device_id, created_at) VALUES ('a', 1, "
          "'knowledgeUpsert', 'user', 'ui', '[1]', '{}', '{}', 'reversible', 'applied', 'd', 0);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
          "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_json, "
          "after_version) SELECT 'a', i, 'knowledge_item', CAST(i AS TEXT), 'row', '{}', 1 FROM "
          "n;");
    });
    if (!filled) throw std::runtime_error(filled.error().display());
  }
};

void BM_SourceFactsInsert(benchmark::State& state) {
  static FactsFixture f;
  namespace tf = orvel::contract::types::flows;
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    std::vector<tf::KnowledgeFactInput> facts;
    // The facts are built before the clock starts. Their entities are given by name, "Person 0" to
    // "Person 11"; the fixture holds "Person 1" to "Person 200", so eleven of the twelve names are
    // already there in the first round. The round number in the text keeps the wording from
    // repeating between rounds.
    for (int i = 0; i < 12; ++i) {
      facts.push_back(
          {.entity = tf::EntityRef(
               tf::EntityRefNew{tf::KnowledgeEntityKind::kPerson, "Person " + std::to_string(i)}),
           .tier = i % 2 == 0 ? tf::KnowledgeTier::kCurrent : tf::KnowledgeTier::kDurable,
           .text = "Fact " + std::to_string(i) + " of round " + std::to_string(round),
           .valid_until = std::nullopt});
    }
    // One extraction is one message's: its facts are checked against that message's only.
    const flows::knowledge::SourceRef source{
        .source_id = 1 + round, .group = 1, .account = 1, .message = 1 + round};
    ++round;
    const auto start = Clock::now();
    // All twelve facts share one transaction, so a sample holds twelve inserts and one commit.
    auto written = f.db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // A new log for each write, shared by its twelve facts, so entries of earlier rounds do not
      // pile up in it.
      orvel::kernel::EffectLog log;
      for (const auto& fact : facts) {
        if (!flows::knowledge::insert_source_fact(tx, log, source, fact)) {
          // A refused fact ends the benchmark, because a round with fewer inserts would make the
          // time look better than it is.
          throw std::runtime_error("insert failed");
        }
      }
      return {};
    });
    if (!written) throw std::runtime_error(written.error().display());
    samples.push_back(ms_since(start));
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
// The store is kept between rounds, so 300 rounds offer 300 * 12 = 3,600 facts to a group that
// starts with 20,000 items, and later samples run against a slightly larger table.
BENCHMARK(BM_SourceFactsInsert)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
