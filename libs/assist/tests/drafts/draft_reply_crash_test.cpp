// A process killed while its job queue drafts automatic replies for 200 received messages
// (40 conversations of five) leaves a queue that a restarted process finishes: afterwards no
// conversation has more than three generations booked in a day and none has more than one
// pending "Reply drafted" suggestion. The child is this test binary started again with a
// filter and one variable; the parent kills it at points spread over its work.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "../crash_child.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/suggestions.h"

namespace orvel::assist::draft_reply {
namespace {

// Its presence picks the role of a process: the child test skips while it is unset, the parent
// test skips while it is set, so a child does not start children of its own. The value is the
// directory whose orvel.db the child opens.
constexpr const char* kReplyCrashVariable = "ORVEL_DRAFT_REPLY_CRASH_DIR";
// The child prints this text and the parent passes the same constant to kill_child_after, so both
// sides agree on the line that marks the start of real work.
constexpr const char* kReplyCrashStarted = "draft reply churn started";
constexpr int kConversations = 40;
constexpr int kPerConversation = 5;
// Fixed start of the manual clocks: filling and the child stand at kStart, the finishing run at
// kStart + 180'000. All bookings therefore fall within three minutes of clock time, however long
// the processes really run.
constexpr std::int64_t kStart = 1'800'000'000'000;

// The kernel with its job queue running the draft_reply worker, the model service over a
// fake model server, compose and the suggestion store behind the assist ports.
struct ReplyStack {
  // Members are built in their declared order, so tls has to stay ahead of model, which takes it.
  // The body then builds upward: kernel, model service, ports, Assist and last the context that
  // hands clock, store and Assist to the worker. Registering the worker starts nothing; jobs begin
  // with spawn.
  ReplyStack(store::Db opened, const std::filesystem::path& dir, std::int64_t now)
      : db(std::move(opened)),
        clock(std::make_shared<kernel::ManualClock>(now)),
        tls(orvel::testing::make_self_signed_cert(testing::made_dir(dir))),
        model(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls) {
    kernel = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
    llm = orvel::testing::fake_llm_service(db, clock, orvel::testing::llm_peers(model, tls));
    auto ports = std::make_shared<KernelPorts>(
        kernel.jobs, nullptr,
        std::make_shared<compose::ComposeDrafts>(std::make_shared<compose::Compose>()),
        std::make_shared<triage::TriageSuggestions>());
    assist = std::make_shared<Assist>(ports, llm, nullptr);
    ctx = kernel
              .provide(kernel::Ctx::builder()
                           .clock(clock)
                           .provide(std::make_shared<store::Db>(db))
                           .provide(assist))
              .build();
    kernel.jobs->register_worker(kernel::JobKind::kDraftReply,
                                 std::make_shared<DraftReplyWorker>());
    // 40 * 5 * 2 = 400 scripted answers, two for each of the 200 messages, so a message whose
    // first run was cut off still finds one. The gap stretches an answer over its three pieces,
    // which lets a kill fall while one is being streamed.
    for (int i = 0; i < kConversations * kPerConversation * 2; ++i) {
      model.answer({.text = {"Thanks, Monday", " at ten works", " for me."},
                    .gap = std::chrono::milliseconds(5)});
    }
  }
  // A failed read and a missing value both give -1, so neither can pass for the "> 0" or "== 0"
  // that the callers wait for.
  std::int64_t one(const std::string& sql) {
    auto v = db.read([&](const store::Connection& c) { return c.query_int64(sql); });
    return v && *v ? **v : -1;
  }

  store::Db db;
  asio::io_context io;
  std::shared_ptr<kernel::ManualClock> clock;
  kernel::EventBus bus;
  kernel::Kernel kernel;
  orvel::testing::TlsFiles tls;
  orvel::testing::FakeLlmServer model;
  std::shared_ptr<llm::LlmService> llm;
  std::shared_ptr<Assist> assist;
  kernel::Ctx ctx = kernel::Ctx::builder().build();
};

TEST(DraftReplyCrash, ChildDraftsQueuedRepliesUntilKilled) {
  const char* dir = std::getenv(kReplyCrashVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(testing::crash_db_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  ReplyStack stack(std::move(*db), std::filesystem::path(dir) / "child", kStart);
  kernel::CancelToken shutdown;
  auto lanes = stack.kernel.jobs->spawn(stack.io.get_executor(), stack.ctx, shutdown);
  // The parent's delay counts from the first attempt booked, not from the lanes' spawn: on a
  // loaded machine the first job may take longer to begin than the shortest delay.
  ASSERT_TRUE(orvel::testing::run_until(
      stack.io, [&] { return stack.one("SELECT count(*) FROM assist_draft_attempt") > 0; },
      std::chrono::minutes(2)));
  // endl flushes as well as ending the line. Left in the buffer, the text might not reach the
  // waiting parent before the child is killed.
  std::cout << kReplyCrashStarted << std::endl;
  // Work until killed.
  (void)orvel::testing::run_until(
      stack.io, [] { return false; }, std::chrono::minutes(5));
}

// Seeds the base database in two writes: the mail through the sync store, then the setting and the
// jobs through a ReplyStack whose lanes are not spawned, so all 200 jobs are still queued when a
// child opens the file. A failed ASSERT here returns from this function alone, so the caller has
// to check for it.
void fill_replies(const std::filesystem::path& file) {
  auto db = store::Db::open(testing::crash_db_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore sync_store(*db);
  std::vector<std::int64_t> messages;
  auto r = sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY_VOID(sync::testing::put_account(tx, {}));
    ORVEL_TRY(auto inbox, sync::testing::label_ids(tx, sync::AccountId(1), {"INBOX"}));
    ORVEL_TRY(auto owner, tx.sender_participant("owner1@example.com", std::nullopt));
    for (int c = 1; c <= kConversations; ++c) {
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(c)));
      ORVEL_TRY(auto sender,
                tx.sender_participant("p" + std::to_string(c) + "@example.com", std::nullopt));
      for (int k = 0; k < kPerConversation; ++k) {
        sync::MessageRow row;
        row.account_id = sync::AccountId(1);
        row.conversation_id = thread;
        row.remote_id = "m" + std::to_string(c) + "-" + std::to_string(k);
        row.subject = "Meeting " + std::to_string(c);
        row.snippet = "Does Monday work?";
        // Message k of a conversation is sent k minutes after the hour before kStart: k = 0 gives
        // 60 minutes before it, k = 4 gives 56. The times differ, so the newest message of a
        // conversation is well defined.
        row.sent_at = kStart - 3'600'000 + k * 60'000;
        row.internal_at = row.sent_at;
        row.from_participant = sender;
        ORVEL_TRY(auto id, tx.insert_message(row));
        const std::vector<sync::RecipientRow> to{{sync::RecipientRole::kTo, 0, owner, {}}};
        ORVEL_TRY_VOID(tx.set_recipients(id, to));
        sync::BodyRow body;
        body.text_plain = "Does Monday at ten work for the review of part " + std::to_string(k) +
                          " of plan " + std::to_string(c) + "?";
        ORVEL_TRY_VOID(tx.put_body(id, body));
        ORVEL_TRY_VOID(tx.set_message_labels(id, inbox));
        messages.push_back(id.value());
      }
      tx.touch_conversation(thread);
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  ReplyStack stack(std::move(*db), file.parent_path() / "fill", kStart);
  // The switch and the jobs go in together or not at all. Key "msg:<id>", priority 2 and the
  // message id as input version are the form in which replies are queued.
  auto queued = stack.db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto on = tx.conn().exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.prepareDrafts', 'true', 0)");
    if (!on) return on;
    for (auto m : messages) {
      auto q = stack.kernel.jobs->enqueue(tx, kernel::JobKind::kDraftReply,
                                          "msg:" + std::to_string(m), 2, m);
      if (!q) return std::unexpected(store::StoreError::query(q.error().message));
    }
    return {};
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().display();
}

void expect_finished_within_caps(const std::filesystem::path& file) {
  auto db = store::Db::open(testing::crash_db_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // Three minutes on: the killed process's leases have lapsed.
  ReplyStack stack(std::move(*db), file.parent_path() / "parent", kStart + 180'000);
  // Rows are counted whatever their state: a finished job's row is gone, so zero means that no job
  // is waiting, leased or failed.
  const auto left = [&] {
    return stack.one("SELECT count(*) FROM ai_job WHERE kind = 'draft_reply'");
  };
  // Read before the lanes are spawned; afterwards this process's own attempts would satisfy it
  // even if the child had done nothing.
  EXPECT_GT(stack.one("SELECT count(*) FROM assist_draft_attempt"), 0) << "the child did nothing";
  kernel::CancelToken shutdown;
  auto lanes = stack.kernel.jobs->spawn(stack.io.get_executor(), stack.ctx, shutdown);
  EXPECT_TRUE(orvel::testing::run_until(
      stack.io, [&] { return left() == 0; }, std::chrono::seconds(120)))
      << left() << " draft_reply jobs left";
  // Cancelling only asks the lanes to stop. The loop runs on for 200 ms so that they can end while
  // the stack they use still exists.
  shutdown.cancel();
  (void)orvel::testing::run_until(
      stack.io, [] { return false; }, std::chrono::milliseconds(200));
  // The window opens 24 hours before kStart, so it takes in the child's bookings at kStart as well
  // as this process's at kStart + 180'000. Generations of both count toward the same three.
  EXPECT_EQ(stack.one("SELECT count(*) FROM (SELECT conversation_id FROM assist_auto_draft "
                      "WHERE created_at > " +
                      std::to_string(kStart - 86'400'000) +
                      " GROUP BY conversation_id HAVING count(*) > 3)"),
            0)
      << "a conversation with more than three generations in a day";
  EXPECT_EQ(stack.one("SELECT count(*) FROM (SELECT conversation_id FROM suggestion WHERE kind = "
                      "'reply' AND status = 'pending' GROUP BY conversation_id HAVING count(*) > "
                      "1)"),
            0)
      << "a conversation with two pending reply suggestions";
  // DISTINCT makes this the lower bound: each of the 40 conversations ended with a drafted reply.
  // The check above supplies the upper bound of one.
  EXPECT_EQ(stack.one("SELECT count(DISTINCT conversation_id) FROM suggestion WHERE kind = "
                      "'reply' AND status = 'pending' AND why = 'Reply drafted'"),
            kConversations);
}

TEST(DraftReplyCrash, KilledAtRandomPointsFinishesWithinTheCaps) {
  if (std::getenv(kReplyCrashVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill_replies(base);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A fixed seed gives the same four delays on each run of the test. rng() % 2'500 lies in 0 to
  // 2'499, so a delay is 100 to 2'599 ms after the child's start line.
  std::mt19937 rng(63);
  for (int round = 0; round < 4; ++round) {
    const auto delay = std::chrono::milliseconds(100 + rng() % 2'500);
    const auto file =
        testing::kill_child_after({"DraftReplyCrash.ChildDraftsQueuedRepliesUntilKilled",
                                   kReplyCrashVariable, kReplyCrashStarted},
                                  base, dir.path(), delay, round);
    expect_finished_within_caps(file);
  }
}

}  // namespace
}  // namespace orvel::assist::draft_reply
