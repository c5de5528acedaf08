// The prompt-view preview and the lists Home and the calendar read, on a real encrypted store:
//   BM_PreviewForwarding: view.preview through the kernel's dispatcher over 50 Inbox
//     messages, the real LLM service answering from the fake Anthropic server on loopback;
//     forward_p50_ms and forward_p99_ms are the time from the model call's answer to its
//     "match" frame reaching the stream's sink (target: p99 at most 5 ms, never batched).
//   BM_TodoList: todos::list_ordered over 5,000 open to-dos; p50_ms, p99_ms (target 20 ms).
//   BM_AiEvents: ai_events::list over a month holding 1,000 AI events; p50_ms, p99_ms
//     (target: one screen frame, 16 ms).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/service.h"
#include "orvel/store/db.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/ops.h"
#include "orvel/triage/todos.h"

namespace {

namespace store = orvel::store;
namespace kernel = orvel::kernel;
namespace triage = orvel::triage;
using PClock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Times the streamed preview of a prompt view and two list reads, each on a freshly seeded store.
// For the preview, a wrapper around the LLM service stamps the moment an answer returns, and the
// stream's sink subtracts that stamp when a match frame arrives, so wrapper and sink share one
// clock and one stored instant. The list benchmarks add their own rows on top of the common mail
// seed, then time whole read jobs. This instant is the base of the seeded mail, to-do and event
// times as well as the manual clock's reading, so ages and due dates stay the same from run to
// run.
constexpr std::int64_t kPreviewNow = 1'800'000'000'000;

// Runs all statements of the string in one write transaction and throws on a store error, so no
// benchmark goes on with a half-filled store.
void preview_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// One account with AI on and `n` Inbox conversations of one incoming message each.
void preview_seed(store::Db& db, int n) {
  // The row generators emit 1 before they test the limit, so a count of 0 would still seed one
  // conversation.
  const std::string count = std::to_string(n);
  const std::string now = std::to_string(kPreviewNow);
  // Conversation, message and index row i share the id i, and message i is i minutes old. The list
  // benchmarks below build on these ids when they attach to-dos and events to mail.
  preview_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at, ai_enabled) VALUES (1, 'email', "
      "'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0, 1);"
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.categorize', 'true', 0);"
      "INSERT INTO participant(id, kind, value_norm, domain) VALUES (1, 'email', "
      "'sender@example.com', 'example.com');"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
          count +
          ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i FROM s;"
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
          count +
          ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state, subject, snippet, from_participant) SELECT i, "
          "1, i, 'm' || i, " +
          now + " - i * 60000, " + now +
          " - i * 60000, 0, 'raw', 'Invoice ' || i, 'Please pay invoice ' || i, 1 FROM s;"
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
          count +
          ") INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
          "last_inbound_at, in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, "
          "snoozed_until, has_attachments, has_otp, has_invite, has_draft, has_pending_intent, "
          "from_participant, subject, snippet, message_count, badges_json, rev) SELECT i, 1, i, " +
          now + " - i * 60000, " + now +
          " - i * 60000, 1, 1, 0, 'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, 1, 'Invoice ' || "
          "i, 'Please pay invoice ' || i, 1, '[]', i FROM s;");
}

// The real service, noting when each answer came back.
class StampedLlm final : public kernel::LlmClient {
 public:
  explicit StampedLlm(std::shared_ptr<kernel::LlmClient> inner) : inner_(std::move(inner)) {}
  // Passes the call on unchanged and records when it finished. The arguments are taken by value
  // because the coroutine may suspend before it is done with them.
  asio::awaitable<std::expected<kernel::LlmResponse, kernel::LlmError>> run(
      kernel::LlmRequest request, std::shared_ptr<kernel::FrameSink> sink,
      kernel::CancelToken cancel) override {
    auto asking = inner_->run(std::move(request), std::move(sink), std::move(cancel));
    // An asio awaitable can be awaited once and only as an rvalue, hence the move.
    auto answer = co_await std::move(asking);
    // The stamp is written before the answer goes back to the caller, so whatever the caller sends
    // on because of it is measured from a time already stored. An answer that carries an error is
    // stamped as well.
    answered_.store(PClock::now().time_since_epoch().count());
    co_return answer;
  }
  kernel::LlmEstimate estimate(const kernel::LlmRequest& request) override {
    return inner_->estimate(request);
  }
  [[nodiscard]] PClock::time_point answered() const {
    // Rebuilds the time point from the raw tick count. Before the first answer this is the clock's
    // epoch, not a usable start.
    return PClock::time_point(PClock::duration(answered_.load()));
  }

 private:
  std::shared_ptr<kernel::LlmClient> inner_;
  // A single slot that each answer overwrites, kept as a plain tick count so that it can be atomic
  // and read while another thread stores.
  std::atomic<PClock::rep> answered_{0};
};

// The stream's receiving end: each "match" frame's delay after the answer it reports.
class StampSink final : public kernel::StreamSink {
 public:
  // Keeps a reference, so the wrapper must outlive the sink. The benchmark declares the wrapper
  // before the io context and the dispatcher, which are therefore destroyed first.
  explicit StampSink(const StampedLlm& llm) : llm_(llm) {}
  // Takes the stream's items as they come: a match frame adds one delay, other frames are ignored,
  // and an item that is not a frame marks the end.
  bool send(const kernel::JobId& /*job*/, const kernel::StreamItem& item) override {
    if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) {
      if (f->value->at("type") == "match") {
        delays.push_back(
            std::chrono::duration<double, std::milli>(PClock::now() - llm_.answered()).count());
      }
    } else {
      // Set for any item that is not a frame, whatever it says, so the waiting loop stops on a
      // failed stream as well as on a finished one.
      ended = true;
    }
    return true;
  }
  std::vector<double> delays;
  bool ended = false;

 private:
  const StampedLlm& llm_;
};

void BM_PreviewForwarding(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  // Ten more conversations than the 50 asked for in each preview.
  preview_seed(db, 60);
  auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::FakeLlmServer anthropic(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  orvel::testing::FakeLlmServer openai(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls);
  auto clock = std::make_shared<kernel::ManualClock>(kPreviewNow);
  auto peers = orvel::testing::llm_peers(anthropic, tls, &openai);
  peers.keys = {"llm:anthropic"};
  auto service = orvel::testing::fake_llm_service(db, clock, std::move(peers));
  // The dispatcher is given the wrapper in place of the service, so model calls made through its
  // context pass the stamp.
  auto llm = std::make_shared<StampedLlm>(service);
  asio::io_context io;
  kernel::Registry registry;
  triage::ops::register_operations(registry);
  auto ctx = kernel::Ctx::builder();
  ctx.clock(clock);
  ctx.provide<kernel::LlmClient>(llm);
  // Shares the pointer without owning it: the empty owner means nothing is deleted when the last
  // copy goes. The store is a local declared earlier, so it outlives the context and the
  // dispatcher.
  ctx.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db));
  kernel::Dispatcher dispatcher(std::move(registry), ctx.build(), io.get_executor());
  std::vector<double> delays;
  // A prompt of its own each round, so no answer comes from the service's cache.
  int round = 0;
  for (auto _ : state) {
    // Queues one positive answer for each of the 50 sampled messages before the stream starts, so
    // the fake server has them ready when the calls arrive.
    for (int i = 0; i < 50; ++i) {
      anthropic.answer({.tool = "match_view",
                        .tool_input = {R"({"yes": true, "confidence": 0.9, "why": "x"})"}});
    }
    // A new sink each round, so the end flag starts false and the delays hold this round only.
    auto sink = std::make_shared<StampSink>(*llm);
    auto id = dispatcher.start_stream(
        kernel::Caller::ui("main"), "view.preview",
        Json{{"prompt", "Invoices to pay " + std::to_string(round++)}, {"sampleSize", 50}}, sink);
    if (!id) throw std::runtime_error(id.error().message);
    // Drives the io context from this thread until the sink sees the end. The two-minute limit
    // turns a stalled stream into an error instead of a hang.
    if (!orvel::testing::run_until(
            io, [&] { return sink->ended; }, std::chrono::seconds(120))) {
      throw std::runtime_error("the preview did not end");
    }
    delays.insert(delays.end(), sink->delays.begin(), sink->delays.end());
  }
  state.counters["forward_p50_ms"] = orvel::bench::percentile(delays, 0.5);
  state.counters["forward_p99_ms"] = orvel::bench::percentile(delays, 0.99);
  // Shows how many delays the percentiles rest on: 200 if all 50 messages match in each of the
  // four rounds. A lower figure means some sent no match frame.
  state.counters["matches"] = static_cast<double>(delays.size());
}
// The time the library reports is for a whole preview, including queueing the answers. The
// forwarding delay is in the counters alone.
BENCHMARK(BM_PreviewForwarding)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_TodoList(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  preview_seed(db, 1'000);
  // To-do i hangs on message 1 + i % 1000, so each of the 1,000 messages carries five. Every third
  // has no due date; the others fall from 10 days before the base to 29 days after, for instance
  // to-do 5 at 5 days before. Every fourth is owed by them, the rest by me.
  preview_exec(db,
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 5000) "
               "INSERT INTO todo(account_id, message_id, text, due_at, owner, status, "
               "confidence, created_at) SELECT 1, 1 + i % 1000, 'Pay invoice ' || i, "
               "CASE WHEN i % 3 = 0 THEN NULL ELSE " +
                   std::to_string(kPreviewNow) +
                   " + (i % 40 - 10) * 86400000 END, CASE WHEN i % 4 = 0 THEN 'them' ELSE 'me' "
                   "END, 'open', NULL, " +
                   std::to_string(kPreviewNow) + " - i * 1000 FROM s;");
  const auto zone = *orvel::core::time::TimeZone::named("Europe/Berlin");
  std::vector<double> samples;
  std::size_t items = 0;
  for (auto _ : state) {
    const auto start = PClock::now();
    auto r = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      auto list = triage::todos::list_ordered(conn, store::AccountFilter::all(), {}, zone);
      if (!list) throw std::runtime_error(list.error().message);
      // The size of the last list is reported as a counter, so a time can be read together with
      // the number of rows behind it.
      items = list->size();
      benchmark::DoNotOptimize(list);
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    samples.push_back(orvel::bench::ms_since(start));
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["items"] = static_cast<double>(items);
}
// With 100 samples the p99 rests on the slowest one or two reads, so a single stall can move it.
BENCHMARK(BM_TodoList)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_AiEvents(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  preview_seed(db, 1'000);
  // Events start 40 minutes apart and last an hour, so each overlaps the next by 20 minutes. The
  // last one starts 40,000 minutes after the base, just under 28 days, so all 1,000 lie inside the
  // 31-day range read below. The source rows reuse the event id as message and thread id, which
  // fits because the mail seed made ids 1 to 1000. They are inserted last since they are selected
  // from the events.
  preview_exec(db,
               "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
               "'calendar.ai.fromMail', '\"suggest\"', 0);"
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000) "
               "INSERT INTO calendar_ai_event(account_id, thread_id, title, starts_at, ends_at, "
               "status, created_at, updated_at) SELECT 1, i, 'Meeting ' || i, " +
                   std::to_string(kPreviewNow) + " + i * 2400000, " + std::to_string(kPreviewNow) +
                   " + i * 2400000 + 3600000, 'proposed', 0, 0 FROM s;"
                   "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, "
                   "added_at) SELECT id, id, id, 0 FROM calendar_ai_event;");
  const auto zone = *orvel::core::time::TimeZone::named("Europe/Berlin");
  std::vector<double> samples;
  std::size_t items = 0;
  for (auto _ : state) {
    const auto start = PClock::now();
    auto r = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      // The LL suffix matters: 31 days is 2,678,400,000 milliseconds, more than a 32-bit int can
      // hold.
      auto list = triage::ai_events::list(conn, store::AccountFilter::all(), kPreviewNow,
                                          kPreviewNow + 31 * 86'400'000LL, false, zone);
      if (!list) throw std::runtime_error(list.error().message);
      items = list->size();
      benchmark::DoNotOptimize(list);
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    samples.push_back(orvel::bench::ms_since(start));
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_AiEvents)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
