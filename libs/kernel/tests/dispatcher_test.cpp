// Dispatch end to end: lookup, account walk, idempotency, outbound approval, slow queries.
#include "test_support.h"

#include "../src/idempotency.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using nlohmann::json;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing_support::run;
using testing_support::unary;

struct Fixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
  std::atomic<int> runs{0};
  // How long the counting handler holds its call open, so that concurrent calls overlap.
  std::chrono::milliseconds handler_delay{0};
  orvel::testing::LogCapture capture;

  std::vector<log::Record> logs() const { return capture.records(); }

  Dispatcher make(std::function<void(Registry&)> extra = {}) {
    Registry registry;
    auto count = unary([this](Ctx, Caller, json input) -> asio::awaitable<OpResult> {
      int run = ++runs;
      if (handler_delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, handler_delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return json{{"run", run}, {"echo", input}};
    });
    registry.insert(*catalogue::spec("draft.update"), count);
    registry.insert(*catalogue::spec("thread.list"), count);
    registry.insert(*catalogue::spec("draft.send"), count);
    if (extra) extra(registry);
    return Dispatcher(std::move(registry), Ctx::builder().clock(clock).build(), io.get_executor());
  }

  // Adds "draft.delete", which counts its runs in `held_runs` and holds each call open while
  // `gate` is set (it is: until the test cancels or resets it).
  Dispatcher make_held(int& held_runs, std::shared_ptr<asio::steady_timer>& gate) {
    gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    return make([&held_runs, &gate](Registry& registry) {
      registry.insert(
          *catalogue::spec("draft.delete"),
          unary([&held_runs, &gate](Ctx, Caller, json) -> asio::awaitable<OpResult> {
            ++held_runs;
            if (gate) {
              asio::error_code ignored;
              co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            co_return json{{"held", held_runs}};
          }));
    });
  }
};

TEST(AccountWalk, Table) {
  const std::vector<AccountId> allowed{AccountId(1), AccountId(2)};
  struct Case {
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {R"({"accountIds": [2, 3]})", false},
      {R"({"scope": {"accountId": 2}})", true},
      {R"({"accountId": 1})", true},
      {R"({"accountId": 3})", false},
      {R"({"items": [{"x": {"accountIds": [[1], {"deep": 4}]}}]})", false},
      {R"({"accountId": "3"})", true},               // strings are not examined
      {R"({"accountId": null, "other": 9})", true},  // other keys' numbers are not ids
      {R"({"accountId": 1.5})", false},
      {R"({"accountId": 18446744073709551615})", false},
      {R"([{"accountId": 2}, 3])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts_allowed(json::parse(c.input), allowed), c.ok) << c.input;
  }
}

TEST_F(Fixture, LookupAndAccountCheck) {
  auto dispatcher = make();
  auto unknown = run(io, dispatcher.call("Thread.list", Caller::ui("main"), json::object()));
  ASSERT_THAT(unknown,
              ErrorIs(testing_support::ApiErrorIs(ErrorCode::kUnsupported, "unknown operation")));

  Caller mcp = Caller::mcp(4, {Scope::kRead}, {AccountId(1), AccountId(2)});
  auto denied = run(io, dispatcher.call("thread.list", mcp, json{{"accountIds", {2, 3}}}));
  ASSERT_THAT(denied,
              ErrorIs(testing_support::ApiErrorIs(ErrorCode::kNotFound, "account not found")));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(run(io, dispatcher.call("thread.list", mcp, json{{"scope", {{"accountId", 2}}}})));
}

// Authorisation decides before the account walk, and the walk runs only for operations that
// ask for it and callers restricted to some accounts.
TEST_F(Fixture, EntryChecksInOrder) {
  auto dispatcher = make([](Registry& r) {
    r.insert(
        *catalogue::spec("view.list"),
        unary([](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json::array(); }));
  });
  const Caller restricted = Caller::mcp(4, {Scope::kRead}, {AccountId(1)});
  const Caller admin_only = Caller::mcp(4, {Scope::kAdmin}, {AccountId(1)});
  struct Case {
    const char* op;
    Caller caller;
    json input;
    std::optional<ErrorCode> code;  // none: the entry is found
    const char* message;
  };
  const Case cases[] = {
      {"view.list", restricted, json{{"accountId", 9}}, {}, ""},
      {"thread.list", Caller::ui("main"), json{{"accountIds", {99}}}, {}, ""},
      {"thread.list", restricted, json{{"accountId", 1}}, {}, ""},
      {"thread.list", restricted, json{{"accountId", 9}}, ErrorCode::kNotFound,
       "account not found"},
      {"thread.list", admin_only, json{{"accountId", 9}}, ErrorCode::kInsufficientScope,
       "caller lacks the required scope"},
      {"thread.lists", restricted, json{{"accountId", 9}}, ErrorCode::kUnsupported,
       "unknown operation"},
  };
  for (const auto& c : cases) {
    auto found = dispatcher.entry(c.op, c.caller, c.input);
    if (!c.code) {
      ASSERT_TRUE(found) << c.op << " " << c.input.dump() << ": " << found.error().message;
      EXPECT_EQ((*found)->spec.name, c.op);
      continue;
    }
    ASSERT_THAT(found, ErrorIs(testing_support::ApiErrorIs(*c.code, c.message)))
        << c.op << " " << c.input.dump();
    EXPECT_FALSE(found.error().retryable) << c.op;
  }
}

// Keyed repeats from several threads at once: one run, and every caller gets its result.
TEST_F(Fixture, IdempotentCommandRunsOnceUnderConcurrency) {
  auto dispatcher = make();
  handler_delay = std::chrono::milliseconds(20);
  auto caller = Caller::ui("main");
  json input{{"draftId", "d"}, {"text", "x"}};
  constexpr int kCallers = 8;
  std::vector<std::future<OpResult>> results;
  {
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    pool.reserve(4);
    for (int t = 0; t < 4; ++t) pool.emplace_back([this] { io.run(); });
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    std::mutex results_mutex;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        // Completes on the pool's own threads, not on asio's system threads.
        auto promise = std::make_shared<std::promise<OpResult>>();
        {
          std::lock_guard lock(results_mutex);
          results.push_back(promise->get_future());
        }
        asio::co_spawn(io, dispatcher.call_keyed("draft.update", caller, input, "k1"),
                       [promise](std::exception_ptr e, OpResult result) {
                         if (e) {
                           promise->set_exception(std::move(e));
                         } else {
                           promise->set_value(std::move(result));
                         }
                       });
      });
    }
    for (auto& t : callers) t.join();
    for (auto& r : results) r.wait();
    work.reset();
    for (auto& t : pool) t.join();
  }
  handler_delay = std::chrono::milliseconds(0);
  const json expected{{"run", 1}, {"echo", input}};
  for (auto& r : results) EXPECT_THAT(r.get(), IsOkAndHolds(expected));
  EXPECT_EQ(runs, 1);
  const json& first = expected;

  auto conflict = run(io, dispatcher.call_keyed("draft.update", caller, json{{"text", "y"}}, "k1"));
  ASSERT_THAT(conflict,
              ErrorIs(testing_support::ApiErrorIs(
                  ErrorCode::kConflict, "idempotency key reused with a different input")));

  clock->advance(599'999);
  EXPECT_THAT(run(io, dispatcher.call_keyed("draft.update", caller, input, "k1")),
              IsOkAndHolds(first));
  EXPECT_EQ(runs, 1);
  clock->advance(1);
  auto again = run(io, dispatcher.call_keyed("draft.update", caller, input, "k1"));
  EXPECT_EQ(runs, 2);
  EXPECT_NE(*again, first);
}

// An entry's age is the clock's difference, held at the ends of the range: a result stored
// at the clock's first moment is long past the window at its last one, not a few ms old.
TEST_F(Fixture, IdempotencyAgeAcrossTheWholeClockRange) {
  auto dispatcher = make();
  auto caller = Caller::ui("main");
  const json input{{"draftId", "d"}};
  clock->set(std::numeric_limits<std::int64_t>::min() + 5);
  ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, input, "far")));
  clock->set(std::numeric_limits<std::int64_t>::max() - 5);
  ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, input, "far")));
  EXPECT_EQ(runs, 2);
}

TEST_F(Fixture, IdempotencyKeyRulesAndFailedRunsRetry) {
  bool fail = true;
  auto dispatcher = make([&](Registry& r) {
    r.insert(*catalogue::spec("rule.upsert"),
             unary([&](Ctx, Caller, json) -> asio::awaitable<OpResult> {
               ++runs;
               if (fail) co_return std::unexpected(ApiError(ErrorCode::kInternal, "boom"));
               co_return json("ok");
             }));
  });
  auto caller = Caller::ui("main");
  // The limit counts bytes: 65 two-byte characters are too long, 64 are not.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  for (const std::string& key : {std::string(), std::string(129, 'k'), wide + "\u00e9"}) {
    auto bad = run(io, dispatcher.call_keyed("draft.update", caller, json::object(), key));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "idempotency key must be 1-128 chars");
  }
  // Queries ignore the key, whatever its length.
  EXPECT_TRUE(
      run(io, dispatcher.call_keyed("thread.list", caller, json::object(), std::string(200, 'k'))));
  EXPECT_TRUE(
      run(io, dispatcher.call_keyed("thread.list", caller, json::object(), std::string(200, 'k'))));
  EXPECT_EQ(runs, 2);

  EXPECT_FALSE(run(io, dispatcher.call_keyed("rule.upsert", caller, json::object(), "r")));
  fail = false;
  EXPECT_TRUE(run(io, dispatcher.call_keyed("rule.upsert", caller, json::object(), "r")));
  EXPECT_EQ(runs, 4);
  for (const std::string& key : {wide, std::string(128, 'k')}) {
    EXPECT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, json::object(), key)));
  }
  EXPECT_EQ(runs, 6);
}

TEST_F(Fixture, KeyedResultNotSharedAcrossPrincipalsOrAccounts) {
  auto dispatcher = make();
  json input{{"x", 1}};
  auto wide = Caller::system();
  ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.update", Caller::ui("main"), input, "k")));
  // Another principal with the same key runs on its own.
  ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.update", wide, input, "k")));
  EXPECT_EQ(runs, 2);
  // So does another operation under the same principal and key.
  ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.send", Caller::ui("main"), input, "k")));
  EXPECT_EQ(runs, 3);
}

// While the first keyed request runs, a repeat with another input conflicts at once and a
// repeat with the same input waits for its result, however long the run takes.
TEST_F(Fixture, KeyedRequestsMeetTheRunStillInFlight) {
  CancelToken release;
  auto dispatcher = make([&](Registry& r) {
    r.insert(*catalogue::spec("rule.upsert"),
             unary([&](Ctx, Caller, json input) -> asio::awaitable<OpResult> {
               ++runs;
               co_await release.wait();
               co_return input;
             }));
  });
  auto caller = Caller::ui("main");
  json input{{"name", "r"}};
  // Results land here on the io thread itself, so polling shows exactly who has finished.
  std::optional<OpResult> first, conflict, repeat;
  auto spawn = [&](json in, std::optional<OpResult>& out) {
    asio::co_spawn(io, dispatcher.call_keyed("rule.upsert", caller, std::move(in), "k"),
                   [&out](const std::exception_ptr&, OpResult result) { out = std::move(result); });
  };
  spawn(input, first);
  io.poll();
  ASSERT_EQ(runs, 1);
  spawn(json{{"name", "s"}}, conflict);
  clock->advance(Dispatcher::kIdempotencyWindowMs + 1);
  spawn(input, repeat);
  io.restart();
  io.poll();
  ASSERT_TRUE(conflict);
  ASSERT_FALSE(*conflict);
  EXPECT_EQ(conflict->error().code, ErrorCode::kConflict);
  EXPECT_FALSE(first);
  EXPECT_FALSE(repeat);
  release.cancel();
  io.restart();
  io.run();
  ASSERT_TRUE(first && repeat);
  EXPECT_EQ(**first, input);
  EXPECT_EQ(**repeat, input);
  EXPECT_EQ(runs, 1);
}

TEST_F(Fixture, KeyedResultOnlyForCallersCoveringItsAccounts) {
  auto dispatcher = make();
  json input{{"x", 1}};
  auto restricted = [](std::vector<AccountId> ids) {
    Caller caller = Caller::ui("main");
    caller.accounts = std::move(ids);
    return caller;
  };
  ASSERT_TRUE(
      run(io, dispatcher.call_keyed("draft.update", restricted({AccountId(1)}), input, "a")));
  // Wider callers cover the stored request; narrower or other ones do not.
  EXPECT_TRUE(run(io, dispatcher.call_keyed("draft.update", Caller::ui("main"), input, "a")));
  EXPECT_TRUE(run(io, dispatcher.call_keyed("draft.update",
                                            restricted({AccountId(2), AccountId(1)}), input, "a")));
  auto other =
      run(io, dispatcher.call_keyed("draft.update", restricted({AccountId(2)}), input, "a"));
  ASSERT_THAT(other, ErrorIs(testing_support::ApiErrorIs(ErrorCode::kNotFound,
                                                         "idempotent result not found")));
  EXPECT_EQ(runs, 1);

  ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.update", Caller::ui("main"), input, "b")));
  auto narrower =
      run(io, dispatcher.call_keyed("draft.update", restricted({AccountId(1)}), input, "b"));
  ASSERT_FALSE(narrower);
  EXPECT_EQ(narrower.error().message, "idempotent result not found");
  EXPECT_EQ(runs, 2);
}

// The map stays bounded: past 1023 entries the oldest stored result makes room.
TEST_F(Fixture, IdempotencyMapEvictsTheOldestStoredResult) {
  auto dispatcher = make();
  auto caller = Caller::ui("main");
  for (int i = 0; i <= 1024; ++i) {
    ASSERT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, json::object(),
                                              "key" + std::to_string(i))));
    clock->advance(1);
  }
  EXPECT_EQ(dispatcher.idempotency_entries(), 1024u);
  EXPECT_EQ(runs, 1025);
  // key1 is still stored; key0 was evicted and runs again.
  EXPECT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, json::object(), "key1")));
  EXPECT_EQ(runs, 1025);
  EXPECT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, json::object(), "key0")));
  EXPECT_EQ(runs, 1026);
  EXPECT_EQ(dispatcher.idempotency_entries(), 1024u);
  // Once the window has passed every entry is purged on the next miss.
  clock->advance(Dispatcher::kIdempotencyWindowMs);
  EXPECT_TRUE(run(io, dispatcher.call_keyed("draft.update", caller, json::object(), "fresh")));
  EXPECT_EQ(dispatcher.idempotency_entries(), 1u);
}

// A stored result that a waiting repeat still uses is not the one evicted: otherwise a
// later repeat would find no entry and run the command a second time.
TEST_F(Fixture, IdempotencyEvictionSkipsEntriesInUse) {
  int held_runs = 0;
  std::shared_ptr<asio::steady_timer> gate;
  auto dispatcher = make_held(held_runs, gate);
  auto caller = Caller::ui("main");
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  auto first = testing_support::spawn_on(
      io, dispatcher.call_keyed("draft.delete", caller, json::object(), "held"));
  poll();
  auto repeat = testing_support::spawn_on(
      io, dispatcher.call_keyed("draft.delete", caller, json::object(), "held"));
  poll();
  for (std::size_t i = 0; i < Dispatcher::kIdempotencyEntries; ++i) {
    clock->advance(1);
    auto filled = testing_support::spawn_on(
        io,
        dispatcher.call_keyed("draft.update", caller, json::object(), "fill" + std::to_string(i)));
    poll();
    ASSERT_TRUE(filled->done);
  }
  ASSERT_EQ(dispatcher.idempotency_entries(), Dispatcher::kIdempotencyEntries + 1);
  // The first call finishes and wakes the repeat; a miss on another key prunes before the
  // repeat has read the stored result.
  gate->cancel();
  auto miss = testing_support::spawn_on(
      io, dispatcher.call_keyed("draft.update", caller, json::object(), "miss"));
  poll();
  ASSERT_TRUE(first->done && repeat->done && miss->done);
  EXPECT_THAT(repeat->get(), IsOkAndHolds(json{{"held", 1}}));
  gate.reset();
  EXPECT_THAT(run(io, dispatcher.call_keyed("draft.delete", caller, json::object(), "held")),
              IsOkAndHolds(json{{"held", 1}}));
  EXPECT_EQ(held_runs, 1);
}

// A running entry is taken whatever its age, so a different input conflicts and the same
// input waits for the stored value; once it is done, its age counts from its creation, so
// a call right after a run longer than the window runs anew.
TEST_F(Fixture, IdempotencyAgeCountsFromTheEntrysCreation) {
  int held_runs = 0;
  std::shared_ptr<asio::steady_timer> gate;
  auto dispatcher = make_held(held_runs, gate);
  auto caller = Caller::ui("main");
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  const json input{{"draftId", "d"}};
  auto first =
      testing_support::spawn_on(io, dispatcher.call_keyed("draft.delete", caller, input, "slow"));
  poll();
  clock->advance(Dispatcher::kIdempotencyWindowMs + 1);
  auto other = testing_support::spawn_on(
      io, dispatcher.call_keyed("draft.delete", caller, json{{"draftId", "e"}}, "slow"));
  auto repeat =
      testing_support::spawn_on(io, dispatcher.call_keyed("draft.delete", caller, input, "slow"));
  poll();
  ASSERT_TRUE(other->done);
  EXPECT_THAT(other->get(),
              ErrorIs(testing_support::ApiErrorIs(
                  ErrorCode::kConflict, "idempotency key reused with a different input")));
  ASSERT_FALSE(repeat->done);
  gate->cancel();
  poll();
  ASSERT_TRUE(first->done && repeat->done);
  EXPECT_THAT(first->get(), IsOkAndHolds(json{{"held", 1}}));
  EXPECT_THAT(repeat->get(), IsOkAndHolds(json{{"held", 1}}));
  gate.reset();
  EXPECT_THAT(run(io, dispatcher.call_keyed("draft.delete", caller, input, "slow")),
              IsOkAndHolds(json{{"held", 2}}));
}

TEST_F(Fixture, OutboundNeedsConsumedApprovalForNonUi) {
  auto dispatcher = make();
  Caller mcp = Caller::mcp(4, {Scope::kSend}, {AccountId(1)});
  auto refused = run(io, dispatcher.call("draft.send", mcp, json::object()));
  ASSERT_THAT(refused, ErrorIs(testing_support::ApiErrorIs(ErrorCode::kApprovalRequired,
                                                           "user approval required")));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].message, "outbound op returned without a consumed approval");
  EXPECT_EQ(logs()[0].target, "orvel_kernel::dispatcher");
  EXPECT_EQ(logs()[0].field("op"), "draft.send");
  EXPECT_THAT(run(io, dispatcher.call("draft.send", Caller::ui("main"), json::object())),
              IsOkAndHolds(json{{"run", 2}, {"echo", json::object()}}))
      << "the user's own call needs no approval";
  EXPECT_EQ(logs().size(), 1u);
}

// The guard replaces only successes: a failing outbound handler's error reaches the caller.
TEST_F(Fixture, OutboundHandlerErrorPassesThroughUnchanged) {
  auto dispatcher = make([](Registry& r) {
    auto spec = *catalogue::spec("draft.send");
    spec.name = "test.sendOffline";
    r.insert(spec, unary([](Ctx, Caller, json) -> asio::awaitable<OpResult> {
               co_return std::unexpected(ApiError(ErrorCode::kOffline, "offline", true));
             }));
  });
  auto failed = run(
      io, dispatcher.call("test.sendOffline", Caller::mcp(4, {Scope::kSend}, {}), json::object()));
  ASSERT_THAT(failed, ErrorIs(testing_support::ApiErrorIs(ErrorCode::kOffline, "offline")));
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_TRUE(logs().empty());
}

// Only the user's own window sends without an approval: an outside client, a workflow and
// the system alike must consume one, and each consuming call goes through.
TEST_F(Fixture, OutboundGuardCoversEveryCallerButTheFrontEnd) {
  bool consume = false;
  auto dispatcher = make([&](Registry& r) {
    auto spec = *catalogue::spec("draft.send");
    spec.name = "test.sendAs";
    // Open to every kind of caller, so that only the guard tells them apart.
    spec.callers =
        caller_bits::kUi | caller_bits::kMcp | caller_bits::kWorkflow | caller_bits::kSystem;
    r.insert(spec, unary([&](Ctx, Caller caller, json) -> asio::awaitable<OpResult> {
               if (consume) caller.approval_consumed->store(true);
               co_return json("sent");
             }));
  });
  const std::pair<const char*, Caller> callers[] = {
      {"front end", Caller::ui("main")},
      {"outside client", Caller::mcp(4, {Scope::kSend}, {})},
      {"workflow",
       [] {
         Caller run = Caller::workflow(7, {});
         run.scopes.push_back(Scope::kSend);
         return run;
       }()},
      {"system", Caller::system()},
  };
  for (const auto& [name, caller] : callers) {
    SCOPED_TRACE(name);
    const bool front_end = caller.kind == CallerKind::kUi;
    consume = false;
    auto plain = run(io, dispatcher.call("test.sendAs", caller, json::object()));
    if (front_end) {
      EXPECT_THAT(plain, IsOkAndHolds(json("sent")));
    } else {
      EXPECT_THAT(plain, ErrorIs(testing_support::ApiErrorIs(ErrorCode::kApprovalRequired,
                                                             "user approval required")));
      ASSERT_FALSE(plain);
      EXPECT_FALSE(plain.error().retryable);
    }
    consume = true;
    EXPECT_THAT(run(io, dispatcher.call("test.sendAs", caller, json::object())),
                IsOkAndHolds(json("sent")));
    // The marker is the call's own: a consumed approval is not left on the caller's copy.
    EXPECT_FALSE(caller.approval_consumed && caller.approval_consumed->load());
  }
  // Nor does a marker the caller already carries stand for this call's approval.
  Caller stale = Caller::mcp(4, {Scope::kSend}, {});
  stale.approval_consumed->store(true);
  consume = false;
  EXPECT_THAT(
      run(io, dispatcher.call("test.sendAs", stale, json::object())),
      ErrorIs(testing_support::ApiErrorIs(ErrorCode::kApprovalRequired, "user approval required")));
}

TEST_F(Fixture, OutboundPassesWhenApprovalConsumed) {
  auto dispatcher = make([](Registry& r) {
    auto spec = *catalogue::spec("draft.send");
    spec.name = "test.send";
    r.insert(spec, unary([](Ctx, Caller caller, json) -> asio::awaitable<OpResult> {
               caller.approval_consumed->store(true);
               co_return json("sent");
             }));
  });
  EXPECT_THAT(
      run(io, dispatcher.call("test.send", Caller::mcp(4, {Scope::kSend}, {}), json::object())),
      IsOkAndHolds(json("sent")));
}

TEST_F(Fixture, SlowQueryWarningAtFifteenHundredMilliseconds) {
  std::chrono::nanoseconds mono{0};
  std::chrono::nanoseconds step{0};
  auto dispatcher = make([&](Registry& r) {
    auto timed = unary([&](Ctx, Caller, json) -> asio::awaitable<OpResult> {
      mono += step;
      co_return json::object();
    });
    auto query = *catalogue::spec("thread.get");
    r.insert(query, timed);
    r.insert(*catalogue::spec("rule.upsert"), timed);
    // Slow to hand over its future, quick once awaited: the clock starts after the handover.
    query.name = "test.slowHandover";
    r.insert(query, unary([&](Ctx, Caller, json) -> asio::awaitable<OpResult> {
               mono += std::chrono::seconds(2);
               return []() -> asio::awaitable<OpResult> { co_return json::object(); }();
             }));
  });
  dispatcher.set_monotonic([&] { return mono; });
  step = std::chrono::milliseconds(1499);
  EXPECT_TRUE(run(io, dispatcher.call("thread.get", Caller::ui("main"), json::object())));
  EXPECT_TRUE(logs().empty());
  step = std::chrono::milliseconds(1500);
  EXPECT_TRUE(run(io, dispatcher.call("thread.get", Caller::ui("main"), json::object())));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].message, "slow query operation");
  ASSERT_EQ(logs()[0].fields.size(), 2u);
  EXPECT_EQ(logs()[0].fields[1].value, "1500");
  // A number in the log line, not the text "1500".
  EXPECT_EQ(logs()[0].fields[1].kind, log::Field::Kind::kInteger);
  step = std::chrono::seconds(5);
  EXPECT_TRUE(run(io, dispatcher.call("rule.upsert", Caller::ui("main"), json::object())));
  EXPECT_EQ(logs().size(), 1u);
  EXPECT_TRUE(run(io, dispatcher.call("test.slowHandover", Caller::ui("main"), json::object())));
  EXPECT_EQ(logs().size(), 1u);
}

TEST_F(Fixture, StreamOperationThroughUnaryCallIsRefused) {
  auto dispatcher = make([](Registry& r) {
    r.insert(*catalogue::spec("ai.job.attach"),
             testing_support::streaming([](Ctx, Caller, json, FrameSender, CancelToken)
                                            -> asio::awaitable<OpResult> { co_return json(); }));
  });
  auto refused = run(io, dispatcher.call("ai.job.attach", Caller::ui("main"), json::object()));
  ASSERT_THAT(refused, ErrorIs(testing_support::ApiErrorIs(ErrorCode::kValidationFailed,
                                                           "stream operation: use op_stream")));
}

// The idempotency map hashes keys the front end chose; each map draws its own hash key, so
// no set of key texts collides in every process alike.
TEST(IdempotencyHash, EachMapHashesWithAKeyOfItsOwn) {
  const detail::IdemKey keys[] = {
      {Principal::user(), "draft.update", "k-1"},
      {Principal::mcp_client(7), "draft.send", ""},
      {Principal::workflow(-1), "", std::string(128, 'x')},
  };
  const detail::IdempotencyCache first(Dispatcher::kIdempotencyWindowMs, 1023);
  const detail::IdempotencyCache second(Dispatcher::kIdempotencyWindowMs, 1023);
  for (const auto& key : keys) {
    SCOPED_TRACE(key.op + "/" + key.key);
    EXPECT_EQ(first.hash_function()(key), first.hash_function()(key));
    EXPECT_NE(first.hash_function()(key), second.hash_function()(key));
  }
}

// The reference vectors of SipHash-2-4: the key 00..0f and the messages 00..(n-1).
TEST(IdempotencyHash, SipHashReferenceVectors) {
  const std::array<std::uint64_t, 2> key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto& [length, expected] : cases) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(detail::siphash24(key, message), expected) << length;
  }
}

TEST(ContextServices, CurrentJobTravelsWithTheWorkersContextOnly) {
  auto base = Ctx::builder().provide<int>(std::make_shared<int>(7)).build();
  EXPECT_EQ(jobs::current_job(base), std::nullopt);
  auto worker = base.with_job({"thread:42", JobKind::kClassify});
  ASSERT_TRUE(jobs::current_job(worker));
  EXPECT_EQ(jobs::current_job(worker)->subject_key, "thread:42");
  EXPECT_EQ(jobs::current_job(worker)->kind, JobKind::kClassify);
  EXPECT_EQ(*worker.get<int>(), 7);  // same services
  EXPECT_EQ(jobs::current_job(base), std::nullopt);
}

TEST(ContextServices, MissingServiceAndReplacement) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> replaced = first;
  auto builder = Ctx::builder().provide<int>(std::move(first)).provide<int>(second);
  EXPECT_TRUE(replaced.expired());  // the replaced service is dropped
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto ctx = builder.build();
  EXPECT_EQ(*ctx.get<int>(), 2);
  auto missing = ctx.service<double>();
  ASSERT_THAT(missing,
              ErrorIs(testing_support::ApiErrorIs(ErrorCode::kInternal, "service not wired")));
  EXPECT_FALSE(missing.error().retryable);
  EXPECT_FALSE(missing.error().details.has_value());
  // Without a clock of its own the context reads the system clock.
  const auto read = ctx.clock().now();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

}  // namespace
}  // namespace orvel::kernel
