// Classify jobs end to end on a real encrypted store:
//   BM_ClassifyJobs: 200 queued classify jobs of incoming Inbox mail run by the kernel's three
//     job lanes through the real LLM service against the fake Anthropic server on loopback
//     (answering at once); jobs_per_s, writes_per_job (writer transactions of the run,
//     ledger rows included) and longest_write_ms (the longest writer hold) are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/bench/store_db.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/hooks.h"

namespace {

namespace store = orvel::store;
namespace kernel = orvel::kernel;
namespace triage = orvel::triage;
using JClock = std::chrono::steady_clock;

constexpr std::int64_t kJobsNow = 1'800'000'000'000;
constexpr int kJobsPerRound = 200;
constexpr int kJobRounds = 3;

void jobs_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// One account with AI sorting on and `n` incoming Inbox messages with bodies, each from a
// sender of its own.
void jobs_seed(store::Db& db, int n) {
  const std::string count = std::to_string(n);
  const std::string now = std::to_string(kJobsNow);
  jobs_exec(db,
            "INSERT INTO context_group(id, name) VALUES (1, 'g');"
            "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
            "granted_scopes, can_write, context_group_id, created_at, ai_enabled) VALUES (1, "
            "'email', 'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0, 1);"
            "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
            "'ai.categorize', 'true', 0), ('global', 'ai.windowDays', '3650', 0);"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', "
                "'sender' || i || '@shop' || i || '.example', 'shop' || i || '.example' FROM s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i "
                "FROM s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                "internal_at, is_outgoing, body_state, subject, snippet, from_participant) "
                "SELECT i, 1, i, 'm' || i, " +
                now + " - i * 60000, " + now +
                " - i * 60000, 0, 'raw', 'Weekly deals ' || i, 'Big sale ' || i, i FROM s;"
                "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
                "text_plain) SELECT id, 1, 1, 'Big sale this week on item ' || id || '.' FROM "
                "message;"
                "INSERT INTO conv_index(conversation_id, account_id, cluster_id, "
                "last_message_at, last_inbound_at, in_inbox, unread, starred, placement, urgent, "
                "vip, pinned, tracked, snoozed_until, has_attachments, has_otp, has_invite, "
                "has_draft, has_pending_intent, from_participant, subject, snippet, "
                "message_count, badges_json, rev) SELECT id, 1, id, sent_at, sent_at, 1, 1, 0, "
                "'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, id, subject, snippet, 1, '[]', id "
                "FROM message;");
}

std::string jobs_verdict() {
  orvel::contract::types::triage::LlmVerdict v;
  v.categories.bullshit = {true, 0.95F, "A store promotion"};
  v.one_liner = "Weekly sale on everything";
  return orvel::contract::to_value(v)->dump();
}

void BM_ClassifyJobs(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  jobs_seed(db, kJobsPerRound * kJobRounds);
  auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::FakeLlmServer anthropic(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  orvel::testing::FakeLlmServer openai(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls);
  const std::string verdict = jobs_verdict();
  anthropic.respond([verdict](const nlohmann::json&) {
    return orvel::testing::FakeAnswer{.tool = "classify_email", .tool_input = {verdict}};
  });
  auto clock = std::make_shared<kernel::ManualClock>(kJobsNow);
  auto peers = orvel::testing::llm_peers(anthropic, tls, &openai);
  peers.keys = {"llm:anthropic"};
  auto service = orvel::testing::fake_llm_service(db, clock, std::move(peers));

  asio::io_context io;
  kernel::EventBus bus;
  auto k = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
  k.jobs->register_worker(kernel::JobKind::kClassify, std::make_shared<triage::ClassifyWorker>());
  auto ctx = k.provide(kernel::Ctx::builder().clock(clock).bus(bus))
                 .provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db))
                 .provide<kernel::LlmClient>(service)
                 .build();
  kernel::CancelToken shutdown;
  auto tasks = k.start(io.get_executor(), ctx, shutdown);

  struct Holds {
    std::mutex mutex;
    std::vector<double> ms;
  };
  auto holds = std::make_shared<Holds>();
  db.watch_writes([holds](std::chrono::nanoseconds d) {
    std::lock_guard lock(holds->mutex);
    holds->ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  });
  const auto left = [&] {
    std::int64_t n = 0;
    (void)db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto st = c.prepare("SELECT count(*) FROM ai_job WHERE kind = 'classify'");
      if (!st) return std::unexpected(st.error());
      if (st->step().value_or(false)) n = st->column_int64(0);
      return {};
    });
    return n;
  };

  double seconds = 0;
  std::size_t writes = 0;
  double longest = 0;
  int round = 0;
  for (auto _ : state) {
    const int first = round++ * kJobsPerRound + 1;
    auto queued = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      for (int id = first; id < first + kJobsPerRound; ++id) {
        auto ok =
            k.jobs->enqueue(tx, kernel::JobKind::kClassify, triage::hooks::subject_key(id), 1, 1);
        if (!ok) return std::unexpected(store::StoreError::query(ok.error().message));
      }
      return {};
    });
    if (!queued) throw std::runtime_error(queued.error().display());
    {
      std::lock_guard lock(holds->mutex);
      holds->ms.clear();
    }
    k.jobs->wake();
    const auto start = JClock::now();
    if (!orvel::testing::run_until(
            io, [&] { return left() == 0; }, std::chrono::seconds(300))) {
      throw std::runtime_error("the classify jobs did not finish");
    }
    seconds += std::chrono::duration<double>(JClock::now() - start).count();
    std::lock_guard lock(holds->mutex);
    writes += holds->ms.size();
    if (!holds->ms.empty()) longest = std::max(longest, *std::ranges::max_element(holds->ms));
  }
  shutdown.cancel();
  (void)orvel::testing::run_until(
      io, [&] { return std::ranges::all_of(tasks, [](const auto& t) { return t.finished(); }); });
  const double jobs = static_cast<double>(round) * kJobsPerRound;
  // Every job reached the model and committed its verdict (none fell back).
  std::int64_t by_model = 0;
  auto counted = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    auto st = c.prepare("SELECT count(*) FROM classification WHERE decided_by = 'llm'");
    if (!st) return std::unexpected(st.error());
    if (st->step().value_or(false)) by_model = st->column_int64(0);
    return {};
  });
  if (!counted) throw std::runtime_error(counted.error().display());
  if (static_cast<double>(by_model) != jobs) {
    throw std::runtime_error("only " + std::to_string(by_model) + " jobs classified by the model");
  }
  state.counters["jobs_per_s"] = jobs / seconds;
  state.counters["writes_per_job"] = static_cast<double>(writes) / jobs;
  state.counters["longest_write_ms"] = longest;
}
BENCHMARK(BM_ClassifyJobs)->Unit(benchmark::kMillisecond)->Iterations(kJobRounds);

}  // namespace
