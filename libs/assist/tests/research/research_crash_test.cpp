// A process killed while it researches threads (proposal, approval, search, note, one thread
// after another) leaves notes that a later run finishes without repeating a stored stage:
// a note past its search holds a consumed approval, a resumed note never asks for queries
// again, and a search runs only for a note whose approval was approved and not yet used. The
// child is this test binary started again with a filter and one variable; the parent kills
// it at points spread over its work.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "../crash_child.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/research.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::assist::research {
namespace {

using nlohmann::json;

// The variable carries the round's directory and also tells the two processes apart: the child
// test skips without it, and the parent test skips with it.
constexpr const char* kCrashDirVariable = "ORVEL_RESEARCH_CRASH_DIR";
// The child prints this once it has driven its first thread, and the parent passes the same text
// to kill_child_after, so both sides must use this one constant.
constexpr const char* kCrashStarted = "research churn started";
// Shared by fill_threads, which stores this many threads, and by the child, which addresses them
// as ids 1 to 40. The two loops have to agree.
constexpr int kCrashThreads = 40;

// The kernel, the model service over a fake model server, the Assist component and the
// approval operations over one store, as the runtime wires them.
struct ResearchStack {
  // The initialiser list makes the certificate before the fake model server that takes it. The
  // body then builds upwards: the kernel, the model service, Assist on the kernel's approvals, the
  // context that provides Assist, and last the dispatcher.
  explicit ResearchStack(store::Db opened, const std::filesystem::path& dir)
      : db(std::move(opened)),
        tls(orvel::testing::make_self_signed_cert(testing::made_dir(dir))),
        model(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls) {
    kernel = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
    llm = orvel::testing::fake_llm_service(db, clock, orvel::testing::llm_peers(model, tls));
    assist = std::make_shared<Assist>(std::make_shared<KernelPorts>(nullptr, kernel.approvals), llm,
                                      nullptr);
    // Connects a decision on research queries to Assist. approve() only goes through the
    // dispatcher, so this handler is what moves the note on after the owner's answer.
    kernel.approvals->on_decided(kernel::ApprovalKind::kResearchQueries, decision_handler(assist));
    ctx = kernel
              .provide(kernel::Ctx::builder()
                           .clock(clock)
                           .provide(std::make_shared<store::Db>(db))
                           .provide(assist))
              .build();
    kernel::Registry registry;
    kernel::register_approval_ops(registry);
    // The context must be complete by now, because the dispatcher is built from it and
    // approval.decide runs with what it holds.
    dispatcher.emplace(std::move(registry), ctx, io.get_executor());
  }

  struct Running {
    std::shared_ptr<orvel::testing::Outcome<Result<ResearchNote>>> outcome;
    std::vector<json> frames;
    std::optional<kernel::ChannelSink::Receiver> rx;
    std::shared_ptr<kernel::Job> job;
  };
  // Opens a job with its own frame channel and spawns the run on the stack's io context. The
  // caller then drives it with pump(); the returned object keeps the job, the receiver and the
  // outcome together for as long as the run is driven.
  std::shared_ptr<Running> start(std::int64_t thread) {
    auto r = std::make_shared<Running>();
    auto [sink, rx] = kernel::ChannelSink::make();
    r->rx.emplace(std::move(rx));
    r->job = std::make_shared<kernel::Job>(kernel::JobId::generate(), kernel::Principal::user(),
                                           std::nullopt, "research.run", sink);
    r->outcome = orvel::testing::spawn_on(
        io, run({kernel::frame::open_call(ctx, kernel::Caller::ui("main")), assist},
                {kernel::ThreadId(thread)}, kernel::FrameSender(r->job), r->job->token()));
    return r;
  }
  // Drives until the run ends or sends a frame of `type`.
  bool pump(Running& r, std::string_view type) {
    // Frames are drained before the stop test, so those sent just before the run ended are still
    // collected. Only the last frame is compared with the wanted type, which is why callers can
    // read the approval id from frames.back() afterwards.
    return orvel::testing::run_until(io, [&] {
      for (auto& [unused, item] : r.rx->drain()) {
        if (const auto* f = std::get_if<kernel::StreamFrame>(&item)) r.frames.push_back(*f->value);
      }
      return r.outcome->done || (!r.frames.empty() && r.frames.back().at("type") == type);
    });
  }
  // The decision's own result is dropped. Callers judge it by what the run does next.
  void approve(const std::string& approval) {
    auto deciding = dispatcher->call("approval.decide", kernel::Caller::ui("main"),
                                     json{{"approvalId", approval}, {"decision", "approve"}});
    (void)orvel::testing::run(io, std::move(deciding));
  }
  // Queues the search answer and then the note answer, in the order a run asks for them. The
  // scripted search is the same "background" that the child proposes, so it does not count as a
  // reformulated query.
  void script_rest() {
    model.answer(
        {.text = {"Results."}, .searches = {{"background", {{"https://a.example/1", "A"}}}}});
    model.answer({.text = {"- note [1]"}});
  }

  // Members are built in this order and destroyed in reverse: the store, io context, clock and bus
  // stand before what is built on them, and the certificate files before the server.
  store::Db db;
  asio::io_context io;
  // Child and parent both start at this fixed time and never advance it, so an approval the killed
  // child left pending has not expired when the parent resumes its note.
  std::shared_ptr<kernel::ManualClock> clock =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  kernel::EventBus bus;
  kernel::Kernel kernel;
  orvel::testing::TlsFiles tls;
  orvel::testing::FakeLlmServer model;
  std::shared_ptr<llm::LlmService> llm;
  std::shared_ptr<Assist> assist;
  kernel::Ctx ctx = kernel::Ctx::builder().build();
  std::optional<kernel::Dispatcher> dispatcher;
};

TEST(ResearchCrash, ChildResearchesThreadsUntilKilled) {
  const char* dir = std::getenv(kCrashDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(testing::crash_db_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  // The child's certificate files go under "child" and the parent's under "parent", so the two
  // stacks do not share them.
  ResearchStack stack(std::move(*db), std::filesystem::path(dir) / "child");
  for (int t = 1; t <= kCrashThreads; ++t) {
    stack.model.answer(
        {.tool = "queries", .tool_input = {json{{"queries", {"background"}}}.dump()}});
    auto r = stack.start(t);
    // A run that ended, or that never got as far as proposing, has nothing to approve. It is
    // skipped before the search and note answers are queued for it.
    if (!stack.pump(*r, "queriesProposed") || r->outcome->done) continue;
    stack.approve(r->frames.back().at("approvalId").get<std::string>());
    stack.script_rest();
    (void)stack.pump(*r, "done");
    // std::endl flushes, which matters when the output is a pipe: text left in the buffer would
    // not reach the parent. Printing after the first thread was driven, not at startup, supports
    // the later check that the child wrote at least one note.
    if (t == 1) std::cout << kCrashStarted << std::endl;
  }
  // Wait to be killed, so that every round ends the same way.
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

void fill_threads(const std::filesystem::path& file) {
  auto db = store::Db::open(testing::crash_db_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore store(*db);
  auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
    for (int i = 1; i <= kCrashThreads; ++i) {
      // The remote ids "t1" to "t40" are all different, so each step makes a new conversation. In
      // the fresh database these become the ids 1 to 40 that the child counts through.
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(i)));
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = "m" + std::to_string(i);
      row.subject = "Thread " + std::to_string(i);
      row.snippet = "About a conference in Oslo";
      row.body_state = sync::BodyState::kMetadata;
      ORVEL_TRY_VOID(tx.insert_message(row));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  // Research is refused while this setting is off, so it is switched on in the base file before
  // any child starts.
  auto set = db->write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.research', 'true', 0)");
  });
  ASSERT_TRUE(set.has_value());
}

// The notes left by the kill, and what finishing them costs.
void expect_resumable(const std::filesystem::path& file) {
  auto db = store::Db::open(testing::crash_db_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ResearchStack stack(std::move(*db), file.parent_path() / "parent");
  // A failed query and a NULL both give -1, which passes neither the "greater than 0" nor the
  // "equal to 0" checks below.
  auto one = [&](const std::string& sql) {
    auto v = stack.db.read([&](const store::Connection& c) { return c.query_int64(sql); });
    return v && *v ? **v : -1;
  };
  EXPECT_GT(one("SELECT count(*) FROM research_note"), 0) << "the child wrote nothing";
  // NOT EXISTS also catches an approval row that is gone, not just one in another state. Notes
  // without an approval id are left out, since an empty proposal ends as 'done' without asking for
  // approval.
  EXPECT_EQ(one("SELECT count(*) FROM research_note n WHERE n.status IN ('synthesising', 'done') "
                "AND n.approval_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM approval a WHERE "
                "a.id = n.approval_id AND a.state = 'consumed')"),
            0)
      << "a note past its search without a consumed approval";
  // Pending approvals count because the loop below approves them. With one awaiting note that is
  // pending, one searching note that is approved and one searching note whose approval is
  // consumed, the expected number of searches is 2.
  const auto searchable =
      one("SELECT count(*) FROM research_note n JOIN approval a ON a.id = n.approval_id WHERE "
          "n.status IN ('searching', 'awaiting_approval') AND a.state IN ('approved', 'pending')");
  // Finish every open note once.
  std::vector<std::pair<std::int64_t, std::string>> open;
  (void)stack.db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    // The open notes are copied out before any is resumed, because the runs change the status
    // column this query selects on.
    auto st = c.prepare(
        "SELECT conversation_id, status FROM research_note WHERE status IN ('proposed', "
        "'awaiting_approval', 'searching', 'synthesising')");
    if (!st) return std::unexpected(st.error());
    while (st->step().value_or(false)) open.emplace_back(st->column_int64(0), st->column_text(1));
    return {};
  });
  for (const auto& [thread, status] : open) {
    stack.script_rest();
    auto r = stack.start(thread);
    // Just the awaiting note needs a decision; for the other stages the first condition is false
    // and the run is driven straight to its end below.
    if (status == "awaiting_approval" && stack.pump(*r, "queriesProposed") && !r->outcome->done) {
      stack.approve(r->frames.back().at("approvalId").get<std::string>());
    }
    (void)stack.pump(*r, "never");
    // No frame has the type "never", so the drive above stops when the run ends or when run_until
    // gives up. The outcome tells which.
    EXPECT_TRUE(r->outcome->done) << "a resumed run of a '" << status << "' note hung";
  }
  std::int64_t searches = 0;
  // This stack's fake server saw the resumed runs alone; the child spoke to a server in its own
  // process. A request offering the "queries" tool here is therefore a repeated proposal.
  for (const auto& request : stack.model.requests()) {
    const auto body = request.json();
    EXPECT_FALSE(body.dump().find("\"name\":\"queries\"") != std::string::npos)
        << "a resumed note asked for queries again";
    if (body.contains("tools")) {
      // The comparison adds 1 for each web search tool offered. The sum is then compared for
      // equality, so a repeated search and a skipped one both fail.
      for (const auto& tool : body.at("tools")) searches += tool.value("name", "") == "web_search";
    }
  }
  EXPECT_EQ(searches, searchable) << "a search without an approval to consume, or one missing";
  EXPECT_EQ(one("SELECT count(*) FROM research_note WHERE status IN ('proposed', "
                "'awaiting_approval', 'searching', 'synthesising')"),
            0);
}

TEST(ResearchCrash, KilledAtRandomPointsResumesWithoutRepeatingAStage) {
  if (std::getenv(kCrashDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill_threads(base);
  // An ASSERT inside fill_threads returns from that helper alone, so the failure has to be tested
  // here to stop the test before it starts children on a half-filled database.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The fixed seed gives the same four delays, each from 0 to 399 ms, on every execution of the
  // test.
  std::mt19937 rng(23);
  for (int round = 0; round < 4; ++round) {
    const auto delay = std::chrono::milliseconds(rng() % 400);
    const auto file = testing::kill_child_after(
        {"ResearchCrash.ChildResearchesThreadsUntilKilled", kCrashDirVariable, kCrashStarted}, base,
        dir.path(), delay, round);
    expect_resumable(file);
  }
}

}  // namespace
}  // namespace orvel::assist::research
