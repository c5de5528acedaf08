// A process killed while it streams AI reply drafts (one thread after another, checkpoints
// every half second) leaves each draft with a body that some commit wrote whole: empty, a
// checkpoint (a prefix of the reply) or the final text, never a mix of two; its AI record
// never names a revision the draft has not reached; and a draft finished from full bodies
// keeps no preview mark. The child is this test binary started again with a filter and one
// variable; the parent kills it at points spread over its work.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "../crash_child.h"
#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/context.h"
#include "orvel/assist/doctext.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::assist::ai_draft {
namespace {

// Decides which half of this file runs: the child test skips when it is unset and the parent test
// skips when it is set, so a process does one job or the other and a child never starts children
// of its own.
constexpr const char* kCrashDirVariable = "ORVEL_AI_DRAFT_CRASH_DIR";
constexpr const char* kCrashStarted = "ai draft churn started";
// Shared by the seeding and the child's loop, which looks up messages m1 to m30 and stops at the
// first one missing. A reply has 15 pieces sent 70 ms apart, about a second each, so thirty of
// them outlast the longest kill delay by far.
constexpr int kCrashThreads = 30;
constexpr int kWords = 14;

// The reply the model streams for thread `t`, one word per piece.
std::vector<std::string> draft_pieces(int t) {
  // The number ties a body to its thread, and the colon ends it: "Reply 1:" is no prefix of "Reply
  // 12: word1", so text that landed in the wrong draft fails the prefix check.
  std::vector<std::string> out{"Reply " + std::to_string(t) + ":"};
  for (int i = 1; i <= kWords; ++i) out.push_back(" word" + std::to_string(i));
  return out;
}
// Joins the same pieces the child streams, so the parent knows the expected text of a thread from
// its number alone.
std::string draft_reply_text(int t) {
  std::string out;
  for (const auto& p : draft_pieces(t)) out += p;
  return out;
}

TEST(AiDraftCrash, ChildStreamsDraftsUntilKilled) {
  const char* dir = std::getenv(kCrashDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(testing::crash_db_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  asio::io_context io;
  auto clock = std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  auto tls = orvel::testing::make_self_signed_cert(
      testing::made_dir(std::filesystem::path(dir) / "child"));
  orvel::testing::FakeLlmServer model(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  auto llm = orvel::testing::fake_llm_service(*db, clock, orvel::testing::llm_peers(model, tls));
  auto ports = std::make_shared<KernelPorts>(
      nullptr, nullptr,
      std::make_shared<compose::ComposeDrafts>(std::make_shared<compose::Compose>()));
  auto assist = std::make_shared<Assist>(ports, llm, nullptr);
  auto streams = std::make_shared<kernel::StreamJobs>(io.get_executor());
  auto ctx = kernel::Ctx::builder()
                 .clock(clock)
                 .provide(streams)
                 .provide(std::make_shared<store::Db>(*db))
                 .provide(assist)
                 .build();
  for (int t = 1; t <= kCrashThreads; ++t) {
    // Set before the start, because the job may reach the model as soon as `io` runs.
    model.answer({.text = draft_pieces(t), .gap = std::chrono::milliseconds(70)});
    const auto message = db->read([&](const store::Connection& c) {
      return c.query_int64("SELECT id FROM message WHERE remote_id = 'm" + std::to_string(t) + "'");
    });
    // Two layers: the read itself can fail, and the query can find no row. Only after both are
    // ruled out is `**message` valid below.
    ASSERT_TRUE(message && *message);
    kernel::frame::Call<Assist> call{kernel::frame::open_call(ctx, kernel::Caller::ui("main")),
                                     assist};
    const auto thread = db->read([&](const store::Connection& c) {
      return c.query_int64("SELECT conversation_id FROM message WHERE id = " +
                           std::to_string(**message));
    });
    auto started = orvel::testing::spawn_on(
        io, start(std::move(call), {contract::ids::ThreadId(**thread),
                                    contract::ids::MessageId(**message), std::nullopt}));
    // Runs `io` only until the start answers. The job lives on the same context, so it moves on
    // only while a later `run_until` drives it.
    ASSERT_TRUE(orvel::testing::run_until(io, [&] { return started->done; }));
    auto job = started->get();
    ASSERT_TRUE(job.has_value()) << job.error().message;
    auto [sink, rx] = kernel::ChannelSink::make();
    ASSERT_TRUE(
        streams->attach(kernel::Caller::ui("main"), job->job_id, std::nullopt, sink).has_value());
    // Printed once the first start has answered, when its draft and record are already committed;
    // a kill after this line therefore finds at least one row. `std::endl` flushes, so the waiting
    // parent gets the line at once.
    if (t == 1) std::cout << kCrashStarted << std::endl;
    bool ended = false;
    (void)orvel::testing::run_until(io, [&] {
      for (auto& [unused, item] : rx.drain()) {
        // Anything but a frame is the job's last item, be it done or an error. Waiting for it
        // before the next thread gives the order that the parent's count of finished drafts relies
        // on.
        if (!std::holds_alternative<kernel::StreamFrame>(item)) ended = true;
      }
      return ended;
    });
  }
  // Wait to be killed, so that every round ends the same way.
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

// Seeds the base store with one conversation and one mail per thread, all in a single write, then
// turns on replies on demand. An `ASSERT` here leaves only this function, so the caller has to
// look for a fatal failure itself.
void fill_draft_threads(const std::filesystem::path& file) {
  auto db = store::Db::open(testing::crash_db_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore store(*db);
  auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    // The account comes first, since the conversations and messages below name account 1.
    ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
    for (int i = 1; i <= kCrashThreads; ++i) {
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(i)));
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      // Carries the thread number through the store: the child finds its mail by this id, and the
      // check after the kill turns "m12" back into 12.
      row.remote_id = "m" + std::to_string(i);
      row.subject = "Thread " + std::to_string(i);
      row.snippet = "Shall we meet?";
      ORVEL_TRY(row.from_participant, tx.sender_participant("ann@example.com", std::nullopt));
      ORVEL_TRY(auto id, tx.insert_message(row));
      sync::BodyRow body;
      body.text_plain = "Could you send me the report of thread " + std::to_string(i) + "?";
      ORVEL_TRY_VOID(tx.put_body(id, body));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  // `ai_draft::start` refuses a reply while this switch is off.
  auto set = db->write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.replyOnDemand', 'true', 0)");
  });
  ASSERT_TRUE(set.has_value());
}

// The generated text of a draft: its blocks outside quotes and signatures.
std::string generated_text(const contract::docv1::DocV1& doc) {
  std::string out;
  for (const auto& block : doctext::blocks(doc)) {
    // The mail quoted under the reply and the signature are not the model's words and would break
    // the comparison with the streamed text.
    if (block.in_signature || block.in_blockquote || block.quote_header) continue;
    if (!out.empty()) out += "\n";
    out += block.text;
  }
  // The reply draft's own empty paragraph below the text.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void expect_whole_commits(const std::filesystem::path& file) {
  auto db = store::Db::open(testing::crash_db_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  struct Row {
    std::string draft;
    std::int64_t thread_number = 0;
    std::string status;
    std::int64_t last_rev = 0;
    bool preview_mark = false;
  };
  std::vector<Row> rows;
  (void)db->read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    // The cast makes the thread number an integer, so thread 2 sorts before thread 10. The
    // `EXISTS` column tells whether a preview mark is stored under this draft's id.
    auto st = c.prepare(
        "SELECT a.draft_id, CAST(substr(m.remote_id, 2) AS INTEGER), a.status, a.last_rev, "
        "EXISTS (SELECT 1 FROM meta WHERE key = 'assist.previewDraft:' || a.draft_id) FROM "
        "assist_draft a JOIN message m ON m.id = a.reply_to_message_id ORDER BY 2");
    if (!st) return std::unexpected(st.error());
    while (st->step().value_or(false)) {
      rows.push_back({st->column_text(0), st->column_int64(1), st->column_text(2),
                      st->column_int64(3), st->column_int64(4) != 0});
    }
    return {};
  });
  ASSERT_FALSE(rows.empty()) << "the child wrote nothing";
  int finished = 0;
  for (const auto& row : rows) {
    const auto uuid = contract::Uuid::parse(row.draft);
    ASSERT_TRUE(uuid.has_value());
    const contract::ids::DraftId id(*uuid);
    std::optional<context::DraftRow> draft;
    (void)db->read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto found = context::draft(c, id);
      // A failed read and a missing draft both leave `draft` empty, and the assertion below
      // reports either.
      if (found && *found) draft = std::move(**found);
      return {};
    });
    ASSERT_TRUE(draft.has_value()) << row.draft;
    const auto text = generated_text(draft->doc);
    const auto full = draft_reply_text(static_cast<int>(row.thread_number));
    // One test covers each legal body: for thread 3, "", "Reply 3: word1 word2" and the whole
    // reply are all prefixes, while two checkpoints run together are not.
    EXPECT_TRUE(full.starts_with(text)) << "a body no single commit wrote: '" << text << "'";
    EXPECT_LE(row.last_rev, static_cast<std::int64_t>(draft->local_rev)) << row.draft;
    if (row.status == "done") {
      ++finished;
      EXPECT_EQ(text, full);
      // Nothing in this test writes a draft after its run is done, so here the revisions must be
      // equal, not just in order.
      EXPECT_EQ(row.last_rev, static_cast<std::int64_t>(draft->local_rev));
      EXPECT_FALSE(row.preview_mark) << "a preview mark on a draft written from full bodies";
    }
  }
  // Threads are drafted in order: every draft before the last one finished.
  EXPECT_GE(finished, static_cast<int>(rows.size()) - 1);
}

TEST(AiDraftCrash, KilledAtRandomPointsLeavesWholeCommits) {
  if (std::getenv(kCrashDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill_draft_threads(base);
  // Stops here if the seeding failed, as its own assertions could not end this test.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A fixed seed gives the same four delays on every run, though where in the work a kill lands
  // still depends on the machine's speed.
  std::mt19937 rng(61);
  for (int round = 0; round < 4; ++round) {
    // The remainder is 0 to 2999, so the delay is 200 to 3199 ms.
    const auto delay = std::chrono::milliseconds(200 + rng() % 3'000);
    // The filter must match the child test's suite and name exactly; renaming that test means
    // changing this string too. Each round starts from `base` again, so no round builds on what an
    // earlier kill left.
    const auto file = testing::kill_child_after(
        {"AiDraftCrash.ChildStreamsDraftsUntilKilled", kCrashDirVariable, kCrashStarted}, base,
        dir.path(), delay, round);
    expect_whole_commits(file);
  }
}

}  // namespace
}  // namespace orvel::assist::ai_draft
