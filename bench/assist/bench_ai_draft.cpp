// An interactive AI draft while the model streams:
//   BM_TokenToAttachedSink: one streamed token from the model call's text callback through
//     the job's marker filter and frame numbering to the sink an attached window reads
//     (target: p99 at most 5 ms; models stream a token every 10-50 ms).
//   BM_CheckpointsOfAReply: the checkpoints of a 1,500-token reply, one per 30 tokens, each
//     written through the compose drafts port on a real encrypted store with the AI record's
//     generation fence; reports how long each checkpoint's write transaction held the writer,
//     BEGIN to COMMIT (p50/p99; target: each commit at most 1 ms) and their sum, the writer's
//     occupancy for the reply; the wall time of each checkpoint step, its read on a reader
//     included (call p50/p99); and the pages each commit writes (p50, mean, most).
//   BM_ReplyContextLoad: the whole reply context of one thread (admission, thread messages,
//     style, history of the correspondent, role, busy time, knowledge and research notes,
//     attachment lines, owner name, signatures) in one read job on a store of 100,000
//     messages (target: p95 at most 50 ms, a tenth of a typical first-token delay).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <asio/io_context.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/bench/stats.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

#include "mail_store.h"

namespace {

namespace assist = orvel::assist;
namespace kernel = orvel::kernel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_TokenToAttachedSink(benchmark::State& state) {
  auto job = std::make_shared<kernel::Job>(kernel::JobId::generate(), kernel::Principal::user(),
                                           std::nullopt, "ai.job.attach", nullptr);
  auto frames = std::make_shared<assist::FrameEmitter>(kernel::FrameSender(std::weak_ptr(job)));
  auto job_state = std::make_shared<assist::JobState>(1, orvel::contract::ids::DraftId::generate(),
                                                      job->token());
  assist::DraftSink sink(job_state, frames);
  auto [attached, rx] = kernel::ChannelSink::make();
  (void)job->attach(std::nullopt, attached);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    sink.text_delta(++n % 12 == 0 ? " word\n" : " word");
    auto item = rx.try_recv();
    samples.push_back(ms_since(start));
    benchmark::DoNotOptimize(item);
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_TokenToAttachedSink)->Iterations(20000);

struct Store {
  orvel::testing::TempDir dir;
  std::optional<orvel::store::Db> db;
  orvel::contract::ids::DraftId draft = orvel::contract::ids::DraftId::generate();

  Store() {
    std::array<std::uint8_t, orvel::store::DbKey::kSize> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x31 + i);
    orvel::store::DbOptions options(dir.path() / "orvel.db", orvel::store::DbKey(key));
    options.vector = false;
    db.emplace(std::move(*orvel::store::Db::open(std::move(options))));
    const auto id = draft.to_string();
    (void)db->write([&](orvel::store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
          "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
          "INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1');"
          "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
          "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
          "local_rev, updated_at) VALUES ('" +
          id +
          "', 1, 10, 'reply', 'Re: plan', '[]', '[]', "
          "'[]', '{\"type\":\"doc\",\"content\":[]}', 1, '[]', 'ai', 'ai_proposed', 'local_only', "
          "1, 0);"
          "INSERT INTO assist_draft(draft_id, account_id, conversation_id, generation, status, "
          "created_at, updated_at) VALUES ('" +
          id + "', 1, 10, 1, 'queued', 0, 0)");
    });
  }

  // The pages the writer has put in the log so far: a commit costs more with each of them
  // (each is encrypted and signed, and the log's sync grows with their number).
  std::int64_t pages_written() const {
    int now = 0;
    int high = 0;
    (void)db->raw(
        [&](orvel::store::Writer& writer) -> std::expected<void, orvel::store::StoreError> {
          sqlite3_db_status(orvel::store::writer_connection(writer).handle(),
                            SQLITE_DBSTATUS_CACHE_WRITE, &now, &high, 0);
          return {};
        });
    return now;
  }
};

void BM_CheckpointsOfAReply(benchmark::State& state) {
  Store store;
  auto ports = std::make_shared<assist::KernelPorts>(
      nullptr, nullptr,
      std::make_shared<orvel::compose::ComposeDrafts>(std::make_shared<orvel::compose::Compose>()));
  auto component = std::make_shared<assist::Assist>(ports, nullptr, nullptr);
  std::vector<double> samples;
  std::vector<double> calls;
  std::vector<double> pages;
  double total = 0;
  // Each checkpoint step runs one write transaction: its hold is the commit's cost.
  std::mutex held_mutex;
  std::vector<double> held;
  store.db->watch_writes([&](std::chrono::nanoseconds hold) {
    const std::lock_guard lock(held_mutex);
    held.push_back(std::chrono::duration<double, std::milli>(hold).count());
  });
  for (auto _ : state) {
    auto job_state = std::make_shared<assist::JobState>(1, store.draft, kernel::CancelToken());
    assist::ai_draft::RunInputs in{
        kernel::Ctx::builder().build(), component,  &*store.db, job_state,
        kernel::CancelToken(),          store.draft};
    std::uint32_t rev =
        static_cast<std::uint32_t>(**store.db->read([&](const orvel::store::Connection& c) {
          return c.query_int64("SELECT local_rev FROM draft WHERE id = '" +
                               store.draft.to_string() + "'");
        }));
    total = 0;
    {
      const std::lock_guard lock(held_mutex);
      held.clear();
    }
    asio::io_context io;
    for (int token = 1; token <= 1500; ++token) {
      job_state->marker.push(token % 40 == 0 ? " word.\n\n" : " word");
      if (token % 30 != 0) continue;
      auto [doc, commitments] = *assist::ai_draft::partial_doc(*job_state, 1);
      const auto pages_before = store.pages_written();
      const auto start = Clock::now();
      auto written = orvel::testing::run(
          io, assist::ai_draft::write_text(in, rev, std::move(doc), std::move(commitments.records),
                                           false, false, assist::ai_draft::WritePath::kCheckpoint));
      calls.push_back(ms_since(start));
      pages.push_back(static_cast<double>(store.pages_written() - pages_before));
      if (!written || !written->written) {
        store.db->watch_writes(nullptr);
        state.SkipWithError("checkpoint refused");
        return;
      }
      rev = written->rev;
    }
    const std::lock_guard lock(held_mutex);
    for (double hold : held) {
      samples.push_back(hold);
      total += hold;
    }
  }
  store.db->watch_writes(nullptr);
  state.counters["checkpoint_p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["checkpoint_p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["reply_writer_ms"] = total;
  state.counters["call_p50_ms"] = orvel::bench::percentile(calls, 0.50);
  state.counters["call_p99_ms"] = orvel::bench::percentile(calls, 0.99);
  state.counters["pages_p50"] = orvel::bench::percentile(pages, 0.50);
  state.counters["pages_max"] = orvel::bench::percentile(pages, 1.0);
  double page_sum = 0;
  for (double p : pages) page_sum += p;
  state.counters["pages_mean"] = pages.empty() ? 0 : page_sum / static_cast<double>(pages.size());
}
BENCHMARK(BM_CheckpointsOfAReply)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReplyContextLoad(benchmark::State& state) {
  orvel::bench::assist::Store store;
  if (!store.filled) {
    state.SkipWithError(store.filled.error().display().c_str());
    return;
  }
  // Every fifth message the owner's own, to one of the 500 people; the others to the owner.
  auto shaped = store.db->write([](orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "UPDATE account SET ai_enabled = 1 WHERE id = 1;"
        "UPDATE message SET is_outgoing = 1 WHERE id % 5 = 0;"
        "INSERT INTO participant(id, kind, value_norm) VALUES (501, 'email', "
        "'owner@example.com');"
        "INSERT INTO message_recipient(message_id, role, ord, participant_id) "
        "SELECT id, 'to', 0, CASE WHEN is_outgoing = 1 THEN 1 + (id / 5 * 7919) % 500 ELSE 501 "
        "END FROM message;"
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.knowledge', 'true', 0);");
  });
  if (!shaped) {
    state.SkipWithError(shaped.error().display().c_str());
    return;
  }
  std::mt19937 rng(17);
  std::vector<double> samples;
  std::size_t history = 0;
  for (auto _ : state) {
    const auto thread =
        static_cast<std::int64_t>(1 + rng() % (orvel::bench::assist::Store::kMessages / 5));
    assist::reply::ReplyInput input;
    input.account = 1;
    input.thread = thread;
    input.reply_to = (thread - 1) * 5 + 1;
    const auto start = Clock::now();
    auto read = store.db->read(
        [&](const orvel::store::Connection& c) -> std::expected<void, orvel::store::StoreError> {
          auto ctx = assist::reply::load_input(c, input, 1'800'000'000'000);
          if (!ctx) return std::unexpected(orvel::store::StoreError::query(ctx.error().message));
          history += ctx->history.size();
          return {};
        });
    samples.push_back(ms_since(start));
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      return;
    }
  }
  state.counters["history_per_load"] = static_cast<double>(history) / 200.0;
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p95_ms"] = orvel::bench::percentile(samples, 0.95);
}
BENCHMARK(BM_ReplyContextLoad)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
