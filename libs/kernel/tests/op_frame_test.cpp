// The operation frame through the real dispatcher over a real store: what each form runs
// on, the order of its refusals, keyed repeats, streams and the placeholders' answer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvel/contract/declare.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/api_error.h"
#include "orvel/testing/expected.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using nlohmann::json;
using orvel::testing::ErrorIs;
using testing_support::ApiErrorIs;
using testing_support::run;

// What a probe operation is asked, and what it saw.
struct Probe {
  // Registered with view.list as the input's account member, which lets the frame check it against
  // the caller's accounts before the body runs.
  std::optional<AccountId> account_id;
  std::string text;
};
ORVEL_CONTRACT_TYPE(Probe) {
  // Strict, so a member the record does not declare is refused. The input with an extra "x" below
  // depends on this.
  static const contract::TypeInfo info =
      contract::RecordBuilder<Probe>("Probe", contract::Strictness::kStrict)
          .field("accountId", &Probe::account_id, contract::Presence::kOptional)
          .field("text", &Probe::text)
          .build();
  return info;
}

struct Seen {
  std::string thread;  // the store thread the body ran on; "" outside the store
  std::int64_t now = 0;
  // Kept beside the list because an empty `accounts` alone could not tell "every account" from
  // "none".
  bool all_accounts = false;
  std::vector<std::int64_t> accounts;
  std::string text;
};
ORVEL_CONTRACT_TYPE(Seen) {
  static const contract::TypeInfo info = contract::RecordBuilder<Seen>("Seen")
                                             .field("thread", &Seen::thread)
                                             .field("now", &Seen::now)
                                             .field("allAccounts", &Seen::all_accounts)
                                             .field("accounts", &Seen::accounts)
                                             .field("text", &Seen::text)
                                             .build();
  return info;
}

// The owner's service of the probes: its jobs run on the store it names.
class ProbeService {
 public:
  // Holds only a reference, so the Db passed in must outlive the service. Here it is the fixture's
  // own.
  explicit ProbeService(const store::Db& db) : db_(db) {}
  const store::Db& db() const { return db_; }

 private:
  const store::Db& db_;
};

// Takes the common base so that the bodies can share it whatever their service type. It reads the
// name of the thread it runs on, so a body must call it itself for the result to show where that
// body ran.
Seen seen(const frame::CallBase& call, std::string text) {
  Seen out{.thread = store::db::current_thread_name(),
           .now = call.now,
           .all_accounts = call.accounts.is_all(),
           .accounts = {},
           .text = std::move(text)};
  out.accounts.assign(call.accounts.ids().begin(), call.accounts.ids().end());
  return out;
}

ApiResult<Seen> read_probe(const store::Connection& conn, const frame::Call<ProbeService>& call,
                           const Probe& in) {
  // The query proves that the connection works, and its count goes into the answer: text "a" over
  // an empty table gives "a:0". A missing value would show as -1.
  ORVEL_TRY_MAP(auto rows, conn.query_int64("SELECT count(*) FROM scheduled_job"),
                store::to_api_error);
  return seen(call, in.text + ":" + std::to_string(rows.value_or(-1)));
}

// Runs on the context's store (no service of its own); "fail" is refused after its insert.
ApiResult<Seen> write_probe(store::WriteTx& tx, const frame::Call<>& call, const Probe& in) {
  ORVEL_TRY_MAP(auto insert,
                tx.conn().prepare("INSERT INTO scheduled_job(kind, target, due_at, generation, "
                                  "state) VALUES ('probe', ?1, 0, 0, 'pending')"),
                store::to_api_error);
  ORVEL_TRY_VOID_MAP(insert.bind(1, in.text), store::to_api_error);
  ORVEL_TRY_VOID_MAP(insert.run(), store::to_api_error);
  // Refused only after the row has been inserted, so the test can see that an error from the body
  // undoes its write.
  if (in.text == "fail") return std::unexpected(ApiError(ErrorCode::kConflict, "probe refused"));
  return seen(call, in.text);
}

// Takes neither a connection nor a transaction, so the frame runs it on the call's own task and
// the thread name it reports is empty.
ApiResult<Seen> direct_probe(const frame::Call<ProbeService>& call, Probe in) {
  return seen(call, std::move(in.text));
}

// The parameters are taken by value because a coroutine can outlive the expression that started
// it, and references could then dangle.
asio::awaitable<ApiResult<Seen>> stream_probe(frame::Call<ProbeService> call, Probe in,
                                              FrameSender frames, CancelToken) {
  // Each frame carries its number twice, in the JSON and as its sequence, so the test can check
  // either one.
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    frames.send(FrameMsg{share_json(json{{"n", seq}}), seq});
  }
  co_return seen(call, std::move(in.text));
}

struct FrameFixture : testing_support::KernelFixture {
  // Registers one operation for each form over the same store. With `wired` false both
  // ProbeService and the Db are left out of the context, while the kernel's own services stay, so
  // only the frame's lookup of a body's service or store can fail.
  Dispatcher dispatcher(bool wired = true) {
    Registry registry;
    // The last argument names the input's account member. The other registrations give none, so no
    // account is taken from their input.
    frame::add(registry, *catalogue::spec("view.list"), &read_probe, &Probe::account_id);
    // This body names no service, so the frame takes the Db straight from the context.
    frame::add(registry, *catalogue::spec("draft.update"), &write_probe);
    frame::add(registry, *catalogue::spec("app.info"), &direct_probe);
    frame::add(registry, *catalogue::spec("proof.run"), &stream_probe);
    frame::placeholder<Probe, ProbeService>(registry, *catalogue::spec("savedSearch.list"));
    frame::placeholder<Probe>(registry, *catalogue::spec("thread.listRemote"));
    // Unlike a placeholder, this answers "service not wired" even when ProbeService is present.
    frame::unwired<Probe, ProbeService>(registry, *catalogue::spec("savedSearch.delete"));
    frame::unwired<Probe>(registry, *catalogue::spec("ai.job.attach"));
    auto builder = kernel.provide(Ctx::builder().clock(clock).bus(bus));
    if (wired) {
      builder.provide<ProbeService>(std::make_shared<ProbeService>(*db));
      builder.provide<store::Db>(std::make_shared<store::Db>(*db));
    }
    return Dispatcher(std::move(registry), builder.build(), io.get_executor());
  }

  // Reads what was really committed, sorted so that the comparison does not depend on insertion
  // order. A failed prepare gives an empty list, which the tests that expect a row would report.
  std::vector<std::string> targets() {
    auto listed = db->read([](const store::Connection& conn) {
      std::vector<std::string> out;
      auto st = conn.prepare("SELECT target FROM scheduled_job ORDER BY target");
      if (!st) return std::expected<std::vector<std::string>, store::StoreError>(out);
      while (st->step().value_or(false)) out.push_back(st->column_text(0));
      return std::expected<std::vector<std::string>, store::StoreError>(out);
    });
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<std::string>{});
  }
};

// A caller limited to the given accounts, in contrast to Caller::ui, which the cases below expect
// to reach every account.
Caller mcp_of(std::vector<AccountId> accounts) {
  return Caller::mcp(7, {Scope::kRead, Scope::kDraft}, std::move(accounts));
}

TEST_F(FrameFixture, EachFormRunsWhereItsSignatureSaysAndRefusesInTheFramesOrder) {
  struct Case {
    const char* what;
    const char* op;
    Caller caller;
    json input;
    bool wired;
    // Serves two purposes, so a case's `refused` has to be looked at before this text is read.
    std::string thread;  // prefix of the store thread; for a refusal, the message
    std::optional<ErrorCode> refused;
    std::vector<std::int64_t> accounts;  // empty: every account
  };
  const std::string reader = "orvel-store-reader", writer = "orvel-store-writer";
  // Together the cases fix the order of the checks. With nothing wired, text 3 is still answered
  // as invalid input. Account 2 from a caller limited to account 1 is still "account not found".
  // The same input from the UI caller passes the account check and only then meets "service not
  // wired".
  const Case cases[] = {
      {"one reader job", "view.list", Caller::ui("main"), {{"text", "a"}}, true, reader, {}, {}},
      {"the caller's accounts",
       "view.list",
       mcp_of({AccountId(1)}),
       json{{"text", "a"}, {"accountId", 1}},
       true,
       reader,
       {},
       {1}},
      {"one writer job",
       "draft.update",
       Caller::ui("main"),
       {{"text", "w1"}},
       true,
       writer,
       {},
       {}},
      {"on the call's task", "app.info", Caller::system(), {{"text", "d"}}, true, "", {}, {}},
      {"an account the caller may not touch",
       "view.list",
       mcp_of({AccountId(1)}),
       json{{"text", "a"}, {"accountId", 2}},
       true,
       "account not found",
       ErrorCode::kNotFound,
       {}},
      {"the account refused before the service",
       "view.list",
       mcp_of({AccountId(1)}),
       json{{"text", "a"}, {"accountId", 2}},
       false,
       "account not found",
       ErrorCode::kNotFound,
       {}},
      {"no service",
       "view.list",
       Caller::ui("main"),
       json{{"text", "a"}, {"accountId", 2}},
       false,
       "service not wired",
       ErrorCode::kInternal,
       {}},
      {"no store for a body without a service",
       "draft.update",
       Caller::ui("main"),
       {{"text", "w2"}},
       false,
       "service not wired",
       ErrorCode::kInternal,
       {}},
      {"input read before the service",
       "view.list",
       Caller::ui("main"),
       {{"text", 3}},
       false,
       "input does not match the operation schema",
       ErrorCode::kValidationFailed,
       {}},
      {"a member the record lacks",
       "app.info",
       Caller::system(),
       {{"text", "a"}, {"x", 1}},
       true,
       "input does not match the operation schema",
       ErrorCode::kValidationFailed,
       {}},
      {"the job's own error, its write rolled back",
       "draft.update",
       Caller::ui("main"),
       {{"text", "fail"}},
       true,
       "probe refused",
       ErrorCode::kConflict,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new dispatcher but shares the fixture's database, so rows written by one
    // case are still there for the next and for the final check.
    auto d = dispatcher(c.wired);
    auto out = run(io, d.call(c.op, c.caller, c.input));
    if (c.refused) {
      EXPECT_THAT(out, ErrorIs(ApiErrorIs(*c.refused, c.thread)));
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE((*out)["thread"].get<std::string>().starts_with(c.thread)) << (*out)["thread"];
    // Every text starts with the empty prefix, so the check above proves nothing for the direct
    // form, and an exact comparison is needed.
    if (c.thread.empty()) {
      EXPECT_EQ((*out)["thread"], "");
    }
    EXPECT_EQ((*out)["now"], kStart) << "the clock read once, before the work";
    // An empty expected list means an unrestricted caller, which must show both as the flag and as
    // an empty list of ids.
    EXPECT_EQ((*out)["allAccounts"], c.accounts.empty());
    EXPECT_EQ((*out)["accounts"], json(c.accounts));
  }
  // Three cases call draft.update. "w2" was refused before reaching a store and "fail" was rolled
  // back, so only "w1" remains.
  EXPECT_EQ(targets(), std::vector<std::string>{"w1"});
}

TEST_F(FrameFixture, AKeyedCommandRunsOnceAndRefusesItsKeyForAnotherInput) {
  // One dispatcher serves all three calls, and they use the same caller, operation and key. Only
  // the input of the last one differs.
  auto d = dispatcher();
  const json input = {{"text", "k"}};
  auto first = run(io, d.call_keyed("draft.update", Caller::ui("main"), input, "key-1"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // A second run would insert "k" again and fail on the table's unique key.
  auto again = run(io, d.call_keyed("draft.update", Caller::ui("main"), input, "key-1"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The repeat must give the first call's answer, not an error about a duplicate.
  EXPECT_EQ(*again, *first);
  EXPECT_THAT(
      run(io, d.call_keyed("draft.update", Caller::ui("main"), {{"text", "k2"}}, "key-1")),
      ErrorIs(ApiErrorIs(ErrorCode::kConflict, "idempotency key reused with a different input")));
  // "k2" is missing because the reused key was refused before the body could insert it.
  EXPECT_EQ(targets(), std::vector<std::string>{"k"});
}

// The items a stream job handed its sink, once it has finished.
std::vector<StreamItem> stream_items(asio::io_context& io, const Dispatcher& d, const char* op,
                                     json input) {
  // The job writes to the sink while `rx` keeps the receiving end, which is emptied after the run.
  auto [sink, rx] = ChannelSink::make();
  auto started = d.start_stream(Caller::ui("main"), op, std::move(input), sink);
  EXPECT_TRUE(started.has_value());
  // Needed when the helper is used more than once: the earlier run() left the io_context stopped,
  // and a second would return at once. run() comes back only when no work is left, so the job has
  // ended before the items are drained.
  io.restart();
  io.run();
  std::vector<StreamItem> out;
  for (auto& [id, item] : rx.drain()) out.push_back(std::move(item));
  return out;
}

TEST_F(FrameFixture, AStreamBodySendsItsFramesThenItsEncodedResult) {
  auto d = dispatcher();
  auto items = stream_items(io, d, "proof.run", {{"text", "s"}});
  // Two frames and the final result, in the order they were sent.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*std::get<StreamFrame>(items[0]).value, json({{"n", 1}}));
  EXPECT_EQ(std::get<StreamFrame>(items[1]).seq, 2u);
  const json& done = *std::get<StreamDone>(items[2]).value;
  EXPECT_EQ(done["text"], "s");
  EXPECT_EQ(done["now"], kStart);

  items = stream_items(io, d, "proof.run", {{"text", false}});
  // The input is refused before the body starts, so no frame comes ahead of the error.
  ASSERT_EQ(items.size(), 1u);
  const auto& error = std::get<StreamError>(items[0]).error;
  EXPECT_EQ(error.code, ErrorCode::kValidationFailed);
  EXPECT_EQ(error.message, "input does not match the operation schema");
}

TEST_F(FrameFixture, APlaceholderReadsItsInputAndServiceThenAnswersNotBuilt) {
  struct Case {
    json input;
    bool wired;
    ErrorCode code;
    std::string message;
  };
  // The cases go one step further each time: bad input is refused although the service is there,
  // good input without the service stops at the lookup, and only when both are right does the
  // placeholder's own answer appear.
  const Case cases[] = {
      {{{"text", 1}},
       true,
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {{{"text", "a"}}, false, ErrorCode::kInternal, "service not wired"},
      {{{"text", "a"}}, true, ErrorCode::kUnsupported, "not available in this build yet"},
  };
  for (const auto& c : cases) {
    auto d = dispatcher(c.wired);
    auto out = run(io, d.call("savedSearch.list", Caller::ui("main"), c.input));
    EXPECT_THAT(out, ErrorIs(ApiErrorIs(c.code, c.message))) << c.input;
    if (!out) {
      // Trying again cannot change any of these answers, so none may be marked as worth a retry.
      EXPECT_FALSE(out.error().retryable);
    }
  }
  auto d = dispatcher();
  // The same placeholder helper served a unary operation above. The catalogue's spec makes this
  // one a stream, so its answer has to arrive through the sink.
  EXPECT_TRUE(d.registry().find("thread.listRemote")->handler.is_stream());
  auto items = stream_items(io, d, "thread.listRemote", {{"text", "a"}, {"accountId", 1}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<StreamError>(items[0]).error.message, "not available in this build yet");
}

// An operation whose service is missing reads its input and looks its service up like a
// built one, then ends with the context's own answer for a missing service, unary or stream.
TEST_F(FrameFixture, AnUnwiredOperationReadsItsInputAndServiceThenAnswersNotWired) {
  struct Case {
    std::string op;
    json input;
    bool wired;
    ErrorCode code;
    std::string message;
  };
  // Bad input is refused first in both forms. With good input the answer is the same whether or
  // not ProbeService is in the context, which shows that these operations never reach a body.
  const Case cases[] = {
      {"savedSearch.delete",
       {{"text", 1}},
       false,
       ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"savedSearch.delete", {{"text", "a"}}, false, ErrorCode::kInternal, "service not wired"},
      {"savedSearch.delete", {{"text", "a"}}, true, ErrorCode::kInternal, "service not wired"},
      {"ai.job.attach", json(nullptr), true, ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {"ai.job.attach", {{"text", "a"}}, true, ErrorCode::kInternal, "service not wired"},
  };
  for (const auto& c : cases) {
    auto d = dispatcher(c.wired);
    // A stream operation gives its error as an item in the sink and a unary one as the call's
    // result, so the form decides how the answer is collected.
    const bool stream = d.registry().find(c.op)->handler.is_stream();
    EXPECT_EQ(stream, c.op == "ai.job.attach") << c.op;
    if (stream) {
      auto items = stream_items(io, d, c.op.c_str(), c.input);
      ASSERT_EQ(items.size(), 1u) << c.input;
      const auto& error = std::get<StreamError>(items[0]).error;
      EXPECT_EQ(error.code, c.code) << c.input;
      EXPECT_EQ(error.message, c.message) << c.input;
      EXPECT_FALSE(error.retryable) << c.input;
      continue;
    }
    auto out = run(io, d.call(c.op, Caller::ui("main"), c.input));
    EXPECT_THAT(out, ErrorIs(ApiErrorIs(c.code, c.message))) << c.op << " " << c.input;
    if (!out) {
      EXPECT_FALSE(out.error().retryable);
    }
  }
}

// One slow write through the frame, counting when its body starts.
asio::awaitable<void> queue_probe_write(const store::Db& db, std::atomic<int>* started,
                                        std::atomic<int>* ran) {
  // The counters are captured as pointers because the body runs later on the writer thread. Both
  // must stay alive until the queued bodies have run, which the test ensures by waiting for the
  // writer in each round.
  co_await frame::run_write(db, [started, ran](store::WriteTx& tx) -> ApiResult<void> {
    started->fetch_add(1);
    // The number is also the row's target. The counter runs on through all rounds, so no two
    // bodies insert the same target.
    const int n = ran->fetch_add(1);
    // Makes the queue outlast the pool: twelve bodies one after another take at least 3.6 ms, so
    // some are normally still waiting when the pool goes away.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ORVEL_TRY_MAP(auto insert,
                  tx.conn().prepare("INSERT INTO scheduled_job(kind, target, due_at, generation, "
                                    "state) VALUES ('probe', ?1, 0, 0, 'pending')"),
                  store::to_api_error);
    ORVEL_TRY_VOID_MAP(insert.bind(1, std::to_string(n)), store::to_api_error);
    ORVEL_TRY_VOID_MAP(insert.run(), store::to_api_error);
    return {};
  });
}

// The shell stops its pool and destroys it while store jobs are still queued on the writer;
// each of them finishes later and must not hand its answer to the pool that is gone.
TEST_F(FrameFixture, WriteJobsFinishingAfterTheirPoolIsDestroyedAnswerNowhere) {
  // The fault looked for depends on timing, so the situation is repeated. At most 40 times 12,
  // that is 480, bodies can run.
  constexpr int kRounds = 40;
  constexpr int kJobs = 12;
  std::atomic<int> ran{0};
  for (int round = 0; round < kRounds; ++round) {
    // New for each round, so the wait below sees a body of this round and not one left from an
    // earlier round.
    std::atomic<int> started{0};
    auto pool = std::make_unique<asio::thread_pool>(2);
    for (int i = 0; i < kJobs; ++i) {
      asio::co_spawn(*pool, queue_probe_write(*db, &started, &ran), asio::detached);
    }
    while (started.load() == 0) std::this_thread::yield();
    // At least one body has started by now. stop() drops handlers that have not yet run, join()
    // waits for the pool's threads, and reset() destroys the pool while the store may still hold
    // jobs whose callers lived on it.
    pool->stop();
    pool->join();
    pool.reset();
    // The writer serves in order: once this returns every queued job has answered.
    auto after =
        db->write([](store::WriteTx&) { return std::expected<void, store::StoreError>(); });
    // The wait also protects `started`, which goes out of scope at the end of the round while
    // queued bodies would still count on it.
    ASSERT_TRUE(after.has_value());
  }
  auto rows = db->read([](const store::Connection& conn) {
    return conn.query_int64("SELECT count(*) FROM scheduled_job WHERE kind = 'probe'");
  });
  ASSERT_TRUE(rows.has_value());
  // The total is not fixed, because a stopped pool may never have begun some of its coroutines.
  // What must hold is that each body that ran also committed its row, though its caller was gone.
  EXPECT_EQ(rows->value_or(-1), ran.load());
  // Without this the comparison would also pass with no body run and no row written.
  EXPECT_GT(ran.load(), 0);
}

TEST(FrameDeathTest, ABodyOfTheWrongFormStopsStartUp) {
  // This style starts the test binary again for the child instead of only forking, which matters
  // in a process where other tests may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A stream body under a unary operation has to end the process during registration, before a
  // dispatcher exists, and the message must name the operation.
  EXPECT_DEATH(
      {
        Registry registry;
        frame::add(registry, *catalogue::spec("view.list"), &stream_probe);
      },
      "view.list");
  // The opposite mismatch, a direct body under a stream operation, is caught in the same way.
  EXPECT_DEATH(
      {
        Registry registry;
        frame::add(registry, *catalogue::spec("proof.run"), &direct_probe);
      },
      "proof.run");
}

}  // namespace
}  // namespace orvel::kernel
