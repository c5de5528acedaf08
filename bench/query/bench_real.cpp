// thread.list's first page over a mailbox shaped like a real one (the testing generator's
// real-shaped mail: letters, reply chains, newsletters, notifications, Sent mail, category
// and user labels), beside BM_ListInbox's uniform one. The generated messages are written
// through the sync store the way a first sync writes them (the raw message, its headers read
// from it as the Gmail client reads them, applied with the pipeline body processor, a slice
// of messages per transaction), so the rows a page reads (senders, names, recipients,
// subjects, snippets, labels) are the ones synchronised mail leaves. A `from:` search and the
// navigation counts are timed over the same store.
//
//   bench_query --benchmark_filter="BM_(ListReal|SearchReal|NavCountsReal)"   # 20,000
//   bench_query --benchmark_filter=BM_ListReal --messages=2000
// BM_SearchRealFromSpread runs the search over a second store whose people write from many
// more addresses (see spread_sender).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_cache.h"
#include "orvel/base/expected.h"
#include "orvel/google/headers.h"
#include "orvel/query/counts.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "orvel/store/db.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/pipeline.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

// Named: the benchmark's files are compiled as one unit, beside bench_views' own mailbox.
namespace real_mail {

namespace sync = orvel::sync;
namespace query = orvel::query;
namespace common = orvel::contract::types::common;
namespace fs = std::filesystem;
using orvel::store::Db;

std::size_t g_messages = 20'000;
constexpr std::int64_t kAccount = 1;
// Part of the cached file's name: raise it whenever the written mailbox changes.
constexpr int kRealVersion = 2;
constexpr std::size_t kSlice = 200;  // messages per write transaction

struct RealMailbox {
  Db db;
  std::int64_t now = 0;         // the newest message's time
  std::int64_t work_label = 0;  // the generator's "Work" user label
  std::string correspondent;    // the address of the median sender of several messages
};

sync::Result<void> setup_account(sync::SyncTx& tx, const orvel::testing::FakeMailbox& box) {
  ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(kAccount), "group"}));
  sync::AccountRow account;
  account.id = sync::AccountId(kAccount);
  account.provider = "gmail";
  account.address = box.email;
  account.status = sync::AccountStatus::kOk;
  account.context_group_id = group;
  ORVEL_TRY_VOID(tx.put_account(account));
  std::vector<orvel::kernel::provider::RemoteLabel> labels;
  for (const auto& label : box.labels)
    labels.push_back({.id = label.id, .name = label.name, .system = label.type == "system"});
  return sync::labels::import(tx, account.id, labels);
}

// The generator draws its letters from 20 people, so each of them writes about one message
// in twenty. A real mailbox has many more correspondents, most of them with a few messages:
// spread, each person's threads are split among kSpread addresses of theirs (a tag before the
// "@" of the From header, chosen by thread), which leaves everything else as generated.
constexpr std::size_t kSpread = 100;

std::string spread_sender(std::string raw, const std::string& thread, const std::string& owner) {
  const auto head_end = raw.find("\r\n\r\n");
  std::size_t from = raw.starts_with("From: ") ? 0 : raw.find("\r\nFrom: ");
  if (from == std::string::npos || from > head_end) return raw;
  const auto line_end = raw.find("\r\n", from + 2);
  const auto at = raw.rfind('@', line_end);
  if (at == std::string::npos || at < from ||
      raw.substr(from, line_end - from).find(owner) != std::string::npos)
    return raw;
  raw.insert(at, "." + std::to_string(std::hash<std::string>{}(thread) % kSpread));
  return raw;
}

// The generated messages, oldest first, applied raw as the first sync's body step does.
void fill(const fs::path& path, bool spread) {
  orvel::testing::FakeMailbox box;
  orvel::testing::generate_mailbox(
      box, {.seed = 3,
            .messages = g_messages,
            .mean_gap_ms = 28LL * 86'400'000 / static_cast<std::int64_t>(g_messages),
            .bodies = orvel::testing::MailboxShape::Bodies::kRealShaped});
  std::vector<const orvel::testing::FakeMessage*> order;
  for (const auto& [id, message] : box.messages) order.push_back(&message);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->internal_date != b->internal_date ? a->internal_date < b->internal_date
                                                : a->id < b->id;
  });

  Db db = orvel::bench::open_bench_db(path, 9, false);
  sync::SqlStore store(db);
  const sync::PipelineBodyProcessor bodies;
  auto run = [&](auto body) {
    auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
    if (!r) throw std::runtime_error(sync::to_text(r.error()));
  };
  run([&](sync::SyncTx& tx) { return setup_account(tx, box); });
  for (std::size_t from = 0; from < order.size(); from += kSlice) {
    run([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto ctx, sync::ingest::AccountCtx::load(tx, sync::AccountId(kAccount)));
      sync::ingest::TextRows text_rows;
      ctx.text_rows = &text_rows;
      for (std::size_t i = from; i < std::min(order.size(), from + kSlice); ++i) {
        const auto& fake = *order[i];
        orvel::kernel::provider::RemoteMessage message;
        message.id = fake.id;
        message.thread_id = fake.thread_id;
        message.label_ids = fake.label_ids;
        message.snippet = fake.snippet;
        message.internal_date = fake.internal_date;
        const std::string raw =
            spread ? spread_sender(fake.raw, fake.thread_id, box.email) : fake.raw;
        message.size_estimate = raw.size();
        message.raw = std::make_shared<const std::string>(raw);
        message.headers = orvel::google::headers::parse_header_block(raw);
        ORVEL_TRY(auto applied,
                  sync::ingest::apply_raw(tx, ctx, message, 0, "drain:" + fake.id, bodies));
        benchmark::DoNotOptimize(applied);
      }
      return text_rows.write(tx);
    });
  }
  orvel::bench::checkpoint(db);
}

std::int64_t read_int(Db& db, const char* sql) {
  auto value = db.read([sql](const orvel::store::Connection& c) { return c.query_int64(sql); });
  if (!value || !*value) throw std::runtime_error(std::string("no answer to ") + sql);
  return **value;
}

RealMailbox* open_real(const std::string& stem, bool spread) {
  const fs::path path =
      orvel::bench::cached_file(stem, g_messages, [&](const fs::path& p) { fill(p, spread); });
  auto* m = new RealMailbox{orvel::bench::open_bench_db(path, 9, false)};
  m->now = read_int(m->db, "SELECT MAX(internal_at) FROM message");
  m->work_label = read_int(m->db, "SELECT id FROM label WHERE remote_id = 'Label_1'");
  auto address = m->db.read([](const orvel::store::Connection& c) {
    return c.query_text(
        "SELECT value_norm FROM (SELECT p.value_norm, COUNT(*) AS n FROM message m JOIN "
        "participant p ON p.id = m.from_participant WHERE m.is_outgoing = 0 GROUP BY p.id "
        "HAVING n > 1) ORDER BY n, value_norm LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM (SELECT "
        "1 FROM message m WHERE m.is_outgoing = 0 GROUP BY m.from_participant HAVING "
        "COUNT(*) > 1))");
  });
  if (!address || !*address) throw std::runtime_error("no correspondent of several messages");
  m->correspondent = **address;
  return m;
}

RealMailbox& real_mailbox() {
  static RealMailbox* box = open_real("real-v" + std::to_string(kRealVersion), false);
  return *box;
}

// The same mail with its people's threads spread over many more addresses.
RealMailbox& spread_mailbox() {
  static RealMailbox* box = open_real("real-spread-v" + std::to_string(kRealVersion), true);
  return *box;
}

void list_real(benchmark::State& state, const common::ThreadListScope& scope) {
  RealMailbox& box = real_mailbox();
  query::threads::ListArgs args;
  args.scope = scope;
  args.now = box.now;
  args.limit = static_cast<std::uint32_t>(state.range(0));
  const auto ms = orvel::bench::timed_lists(state, box.db, args);
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_messages);
}

void BM_ListRealAll(benchmark::State& state) {
  list_real(state, common::ScopeView{orvel::contract::enums::ViewKey("all"), std::nullopt});
}
BENCHMARK(BM_ListRealAll)->Unit(benchmark::kMillisecond)->Iterations(300)->Arg(50)->Arg(1);

void BM_ListRealLabel(benchmark::State& state) {
  list_real(state, common::ScopeFolder{orvel::contract::ids::AccountId(kAccount),
                                       orvel::contract::ids::LabelId(real_mailbox().work_label)});
}
BENCHMARK(BM_ListRealLabel)->Unit(benchmark::kMillisecond)->Iterations(300)->Arg(50);

// Top-50 lexical search for one correspondent's mail (by address), as the search box runs it.
void search_from(benchmark::State& state, RealMailbox& box) {
  query::search::LexicalRequest request;
  request.query = "from:" + box.correspondent;
  request.now = box.now;
  request.limit = 50;
  std::size_t rows = 0;
  const auto ms = orvel::bench::timed_searches(state, box.db, request, false, rows);
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["messages"] = static_cast<double>(g_messages);
}

void BM_SearchRealFrom(benchmark::State& state) { search_from(state, real_mailbox()); }
BENCHMARK(BM_SearchRealFrom)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same search where the median correspondent writes a few messages, as in most mailboxes.
void BM_SearchRealFromSpread(benchmark::State& state) { search_from(state, spread_mailbox()); }
BENCHMARK(BM_SearchRealFromSpread)->Unit(benchmark::kMillisecond)->Iterations(200);

// The navigation counts of every view and label, read again as after each revision.
void BM_NavCountsReal(benchmark::State& state) {
  RealMailbox& box = real_mailbox();
  const auto ms = orvel::bench::timed_nav_counts(state, box.db, box.now);
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_messages);
}
BENCHMARK(BM_NavCountsReal)->Unit(benchmark::kMillisecond)->Iterations(50);

const bool kRealSizedByFlag = orvel::bench::sized_by_messages_flag(g_messages);

}  // namespace real_mail
