// Lexical search for the top 50 threads over a generated mailbox (one account, threads of
// one to five messages, English text indexed with its stems as the body pipeline indexes
// it): a word in about a third of the messages, a word in about one message of 2,000, a
// two-word phrase in about one message of 50, and one sender of the 2,000. Each search is one read
// job on the store's reader pool, as search.query runs it; the counters p50_ms and p99_ms give the
// distribution over the iterations.
//
// Filling the mailbox takes a while at 200,000 messages, so the finished file is kept under
// the build folder (bench-cache/) and opened again by later runs; delete it to build it
// afresh.
//
//   bench_query --benchmark_filter=BM_Lexical                      # 20,000 messages
//   bench_query --benchmark_filter=BM_Lexical --messages=200000    # the large mailbox
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_cache.h"
#include "orvel/base/expected.h"
#include "orvel/extract/stem.h"
#include "orvel/query/search.h"
#include "orvel/store/baseline.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_store.h"

namespace {

namespace sync = orvel::sync;
namespace query = orvel::query;
namespace fs = std::filesystem;
using orvel::store::Db;

std::size_t g_search_messages = 20'000;
constexpr std::int64_t kSearchAccount = 1;
constexpr std::int64_t kSearchStart = 1'700'000'000'000;
// Part of the cached file's name: raise it whenever the generated mailbox changes. The
// name also carries a hash of the schema, so a file made by an older schema is not reused.
constexpr int kSearchMailboxVersion = 1;

// Filler words of the generated text; none of them stems to a searched word.
constexpr std::array<std::string_view, 24> kFiller = {
    "please", "find",  "attached", "meeting", "tomorrow", "office", "thanks", "regards",
    "update", "team",  "project",  "client",  "schedule", "notes",  "call",   "agenda",
    "review", "draft", "invoice",  "travel",  "lunch",    "friday", "monday", "question"};

struct SearchMailbox {
  Db db;
};

sync::Result<void> setup_search_account(sync::SyncTx& tx, sync::LabelId& inbox) {
  ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(1), "group"}));
  sync::AccountRow account;
  account.id = sync::AccountId(kSearchAccount);
  account.provider = "gmail";
  account.address = "owner@example.com";
  account.status = sync::AccountStatus::kOk;
  account.context_group_id = group;
  ORVEL_TRY_VOID(tx.put_account(account));
  sync::LabelRow row;
  row.account_id = sync::AccountId(kSearchAccount);
  row.remote_id = "INBOX";
  row.name = "INBOX";
  row.role = "inbox";
  ORVEL_TRY(inbox, tx.put_label(row));
  return {};
}

// The text of message i: filler, and the searched words at their rates.
std::string body_of(std::size_t i, std::mt19937_64& rng) {
  std::string text;
  for (int w = 0; w < 30; ++w) {
    if (!text.empty()) text += ' ';
    text += kFiller[rng() % kFiller.size()];
  }
  if (rng() % 3 == 0) text += " the weekly reports are ready";
  if (i % 2000 == 7) text += " a zeppelin was seen";
  if (rng() % 50 == 0) text += " about the quarterly budget";
  return text;
}

// Messages [from, to) of the generated mailbox in one sync write.
sync::Result<void> write_search_batch(sync::SyncTx& tx, sync::LabelId inbox, std::size_t from,
                                      std::size_t to) {
  std::mt19937_64 rng(from);
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t thread = i - i % (1 + i % 5);
    ORVEL_TRY(auto conversation,
              tx.conversation(sync::AccountId(kSearchAccount), "t" + std::to_string(thread)));
    sync::MessageRow row;
    row.account_id = sync::AccountId(kSearchAccount);
    row.conversation_id = conversation;
    row.remote_id = "m" + std::to_string(i);
    row.body_state = sync::BodyState::kMetadata;
    row.sent_at = kSearchStart + static_cast<std::int64_t>(i) * 60'000;
    row.internal_at = row.sent_at;
    row.subject = "Subject of thread " + std::to_string(thread);
    const std::string sender = "person" + std::to_string(rng() % 2000) + "@example.org";
    ORVEL_TRY(row.from_participant, tx.sender_participant(sender, std::nullopt));
    ORVEL_TRY(auto id, tx.insert_message(row));
    const std::array<sync::LabelId, 1> labels = {inbox};
    ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
    const std::string body = body_of(i, rng);
    ORVEL_TRY_VOID(tx.fts_put(id, sync::FtsRow{.subject = *row.subject,
                                               .people = sender,
                                               .body = body,
                                               .stems = orvel::extract::stem::stems_column(
                                                   *row.subject + "\n" + body, "en"),
                                               .attachments = ""}));
    tx.touch_conversation(conversation);
  }
  return {};
}

// Fills a new file through the sync store, as synchronisation and the body pipeline would.
void fill_search(const fs::path& path) {
  Db db = orvel::bench::open_bench_db(path, 9, false);
  sync::SqlStore store(db);
  sync::LabelId inbox;
  auto run = [&](auto body) {
    auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
    if (!r) throw std::runtime_error(sync::to_text(r.error()));
  };
  run([&](sync::SyncTx& tx) { return setup_search_account(tx, inbox); });
  for (std::size_t from = 0; from < g_search_messages; from += 1000) {
    const std::size_t to = std::min(g_search_messages, from + 1000);
    run([&](sync::SyncTx& tx) { return write_search_batch(tx, inbox, from, to); });
  }
  orvel::bench::checkpoint(db);
}

SearchMailbox& search_mailbox() {
  static SearchMailbox* box = [] {
    const fs::path path = orvel::bench::cached_file(
        "search-v" + std::to_string(kSearchMailboxVersion), g_search_messages, fill_search);
    return new SearchMailbox{orvel::bench::open_bench_db(path, 9, false)};
  }();
  return *box;
}

// Top-50 lexical search for `text`; `full` says whether the page must be full.
void lexical_search(benchmark::State& state, const char* text, bool full) {
  SearchMailbox& box = search_mailbox();
  query::search::LexicalRequest request;
  request.query = text;
  request.now = kSearchStart;
  request.limit = 50;
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = box.db.read([&](const orvel::store::Connection& c)
                                -> std::expected<std::size_t, orvel::store::StoreError> {
      auto found = query::search::lexical(c, orvel::store::AccountFilter::all(), request);
      if (!found) throw std::runtime_error(found.error().message);
      return found->page.items.size();
    });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!page || *page == 0 || (full && *page != request.limit)) {
      state.SkipWithError("search did not find what the mailbox holds");
    }
    rows = page ? *page : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_search_messages);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_LexicalCommonWord(benchmark::State& state) { lexical_search(state, "report", true); }
BENCHMARK(BM_LexicalCommonWord)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalRareWord(benchmark::State& state) { lexical_search(state, "zeppelin", false); }
BENCHMARK(BM_LexicalRareWord)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_LexicalPhrase(benchmark::State& state) {
  lexical_search(state, "\"quarterly budget\"", true);
}
BENCHMARK(BM_LexicalPhrase)->Unit(benchmark::kMillisecond)->Iterations(200);

// One correspondent of the 2,000: found through the participants and their messages.
void BM_LexicalFrom(benchmark::State& state) { lexical_search(state, "from:person7@", false); }
BENCHMARK(BM_LexicalFrom)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

const bool kSearchSizedByFlag = orvel::bench::sized_by_messages_flag(g_search_messages);
