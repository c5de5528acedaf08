// Inputs and timings a hostile caller would try: nesting far beyond any stack on every
// entry of the dispatcher, and a stream handler that still awaits after a cancel.
#include "test_support.h"

#include "orvel/kernel/dispatcher.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using nlohmann::json;
using orvel::testing::ErrorIs;
using testing_support::ApiErrorIs;

// 100,000 nested arrays, parsed without recursion.
json deeply_nested(std::size_t levels) {
  return json::parse(std::string(levels, '[') + std::string(levels, ']'));
}

struct HostileFixture : ::testing::Test {
  asio::io_context io;
  int handler_runs = 0;

  Dispatcher make() {
    Registry registry;
    auto counting = testing_support::unary([this](Ctx, Caller, json) -> asio::awaitable<OpResult> {
      ++handler_runs;
      co_return json::object();
    });
    registry.insert(*catalogue::spec("rule.upsert"), counting);  // a command: keyed calls digest
    registry.insert(*catalogue::spec("thread.list"), counting);
    registry.insert(*catalogue::spec("proof.run"),
                    testing_support::streaming([this](Ctx, Caller, json, FrameSender,
                                                      CancelToken) -> asio::awaitable<OpResult> {
                      ++handler_runs;
                      co_return json::object();
                    }));
    return Dispatcher(std::move(registry), Ctx::builder().build(), io.get_executor());
  }
};

TEST_F(HostileFixture, DeepNestingIsRefusedOnEveryEntry) {
  auto dispatcher = make();
  // Refused as any input that does not read, saying nothing more.
  const auto refused = ErrorIs(orvel::testing::SchemaRefusal());
  EXPECT_THAT(testing_support::run(
                  io, dispatcher.call("thread.list", Caller::ui("main"), deeply_nested(100'000))),
              refused);
  EXPECT_THAT(testing_support::run(io, dispatcher.call_keyed("rule.upsert", Caller::ui("main"),
                                                             deeply_nested(100'000), "key-1")),
              refused);
  EXPECT_THAT(
      dispatcher.start_stream(Caller::ui("main"), "proof.run", deeply_nested(100'000), nullptr),
      refused);
  json inside_object = json::object();
  inside_object["rule"] = deeply_nested(100'000);
  EXPECT_THAT(testing_support::run(io, dispatcher.call_keyed("rule.upsert", Caller::ui("main"),
                                                             std::move(inside_object), "key-2")),
              refused);
  EXPECT_EQ(handler_runs, 0);
  // Moderate nesting still reaches the handler.
  EXPECT_TRUE(testing_support::run(
      io, dispatcher.call_keyed("rule.upsert", Caller::ui("main"), deeply_nested(100), "key-3")));
  EXPECT_TRUE(nesting_within(deeply_nested(128), 128));
  EXPECT_FALSE(nesting_within(deeply_nested(129), 128));
  EXPECT_TRUE(nesting_within(json(5), 0));
}

// A caller restricted to some accounts whose deep input also names another account hears
// that the account is not found, as for any input naming it; the walk needs no recursion.
TEST_F(HostileFixture, DeepInputNamingAForeignAccountIsRefusedAsAnUnknownAccount) {
  auto dispatcher = make();
  const Caller restricted = Caller::mcp(4, {Scope::kRead}, {AccountId(1)});
  struct Case {
    const char* name;
    std::int64_t account;
    std::optional<ErrorCode> code;  // none: refused as an input that does not read
  };
  const Case cases[] = {
      {"foreign account", 9, ErrorCode::kNotFound},
      {"own account", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json input = json::object();
    input["accountId"] = c.account;
    input["deep"] = deeply_nested(100'000);
    auto found = dispatcher.entry("thread.list", restricted, input);
    if (c.code) {
      EXPECT_THAT(found, ErrorIs(ApiErrorIs(*c.code, "account not found")));
    } else {
      EXPECT_THAT(found, ErrorIs(orvel::testing::SchemaRefusal()));
    }
  }
  EXPECT_EQ(handler_runs, 0);
}

// Starting a stream refuses a unary operation and a caller past its running limit without
// reading the input: a deep input there hears those refusals, not that it does not read.
TEST_F(HostileFixture, DeepInputToAStreamStartHearsTheRefusalsThatNeverReadIt) {
  CancelToken release;
  Registry registry;
  registry.insert(*catalogue::spec("thread.list"),
                  testing_support::unary(
                      [](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json(); }));
  registry.insert(*catalogue::spec("proof.run"),
                  testing_support::streaming([&](Ctx, Caller, json, FrameSender,
                                                 CancelToken) -> asio::awaitable<OpResult> {
                    co_await release.wait();
                    co_return json::object();
                  }));
  Dispatcher streams(std::move(registry), Ctx::builder().build(), io.get_executor());
  const Caller ui = Caller::ui("main");
  EXPECT_THAT(streams.start_stream(ui, "thread.list", deeply_nested(100'000), nullptr),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "not a stream operation")));
  for (std::size_t i = 0; i < StreamJobs::kMaxRunningPerPrincipal; ++i) {
    ASSERT_TRUE(streams.start_stream(ui, "proof.run", json::object(), nullptr));
  }
  auto full = streams.start_stream(ui, "proof.run", deeply_nested(100'000), nullptr);
  EXPECT_THAT(full, ErrorIs(ApiErrorIs(ErrorCode::kRateLimited, "too many running stream jobs")));
  release.cancel();
  io.run();
  EXPECT_THAT(streams.start_stream(ui, "proof.run", deeply_nested(100'000), nullptr),
              ErrorIs(orvel::testing::SchemaRefusal()));
}

// The unary calls likewise: a stream operation called as a unary one, and a command whose
// idempotency key is out of bounds, hear their refusals whatever the input's depth.
TEST_F(HostileFixture, DeepInputToACallHearsTheRefusalsThatNeverReadIt) {
  Registry registry;
  registry.insert(*catalogue::spec("proof.run"),
                  testing_support::streaming(
                      [](Ctx, Caller, json, FrameSender, CancelToken) -> asio::awaitable<OpResult> {
                        co_return json::object();
                      }));
  registry.insert(*catalogue::spec("rule.upsert"),
                  testing_support::unary(
                      [](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json(); }));
  Dispatcher calls(std::move(registry), Ctx::builder().build(), io.get_executor());
  const Caller ui = Caller::ui("main");
  EXPECT_THAT(testing_support::run(io, calls.call("proof.run", ui, deeply_nested(100'000))),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "stream operation: use op_stream")));
  EXPECT_THAT(
      testing_support::run(io, calls.call_keyed("rule.upsert", ui, deeply_nested(100'000), "")),
      ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "idempotency key must be 1-128 chars")));
  EXPECT_THAT(testing_support::run(
                  io, calls.call_keyed("rule.upsert", ui, deeply_nested(100'000), "key-1")),
              ErrorIs(orvel::testing::SchemaRefusal()));
}

// A handler that notices the cancel and then still awaits its clean-up succeeds.
TEST_F(HostileFixture, StreamHandlerMayAwaitAfterCancelAndKeepItsSuccess) {
  Registry registry;
  bool cleaned_up = false;
  registry.insert(*catalogue::spec("proof.run"),
                  testing_support::streaming([&](Ctx, Caller, json, FrameSender,
                                                 CancelToken token) -> asio::awaitable<OpResult> {
                    co_await token.wait();
                    asio::steady_timer cleanup(co_await asio::this_coro::executor,
                                               std::chrono::milliseconds(1));
                    co_await cleanup.async_wait(asio::use_awaitable);
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    cleaned_up = true;
                    co_return json("cleaned up");
                  }));
  Dispatcher dispatcher(std::move(registry), Ctx::builder().build(), io.get_executor());
  auto [sink, rx] = ChannelSink::make();
  auto id = dispatcher.start_stream(Caller::ui("main"), "proof.run", json::object(), sink);
  ASSERT_TRUE(id);
  io.poll();
  ASSERT_TRUE(dispatcher.cancel_stream(Caller::ui("main"), *id));
  io.restart();
  io.run();
  EXPECT_TRUE(cleaned_up);
  EXPECT_EQ(dispatcher.jobs()->status(Caller::ui("main"), *id), StreamStatus::kDone);
  EXPECT_EQ(*std::get<StreamDone>(rx.drain().back().second).value, json("cleaned up"));
}

}  // namespace
}  // namespace orvel::kernel
