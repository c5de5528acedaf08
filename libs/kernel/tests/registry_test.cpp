// The registry: exact names, one registration per name, and the edges of the frame's typed
// bodies.
#include "test_support.h"

#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using orvel::testing::ErrorIs;

using orvel::testing::IsOkAndHolds;

using contract::error::FieldError;
using nlohmann::json;
using testing_support::run;

// A typed operation over a small contract record: it echoes its input, fails on request,
// and can be made to answer with text that JSON cannot carry.
asio::awaitable<std::expected<FieldError, ApiError>> echo(frame::Call<>, FieldError in) {
  if (in.reason == "fail")
    co_return std::unexpected(ApiError(ErrorCode::kConflict, "handler says no"));
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one, so the handler ends
  // normally and the failure comes later, when its record is encoded.
  if (in.reason == "bad-utf8") in.reason = "\xC3\x28";
  co_return in;
}

// Dispatchers built here run their work on io, so nothing proceeds until a test runs that context.
struct AdapterFixture : ::testing::Test {
  asio::io_context io;
  // Entries into the stream handler. The count tells an input refused before the handler (0) from
  // a result that failed after it (1).
  int stream_runs = 0;

  // Registers one unary and one streaming operation. The stream handler captures this, so a
  // dispatcher must not outlive the fixture. The specs are dereferenced unchecked, so both names
  // have to be in the catalogue.
  Dispatcher make() {
    Registry registry;
    frame::add(registry, *catalogue::spec("draft.update"), &echo);
    frame::add(registry, *catalogue::spec("proof.run"),
               [this](frame::Call<>, FieldError in, FrameSender,
                      CancelToken) -> asio::awaitable<std::expected<FieldError, ApiError>> {
                 // Counted before anything else, so a run whose result later fails to encode still
                 // counts.
                 ++stream_runs;
                 if (in.reason == "bad-utf8") in.reason = "\xC3\x28";
                 co_return in;
               });
    return Dispatcher(std::move(registry), Ctx::builder().build(), io.get_executor());
  }
};

// The rows stop at different stages: a string or a numeric field fails in decoding, "fail" in the
// handler, "bad-utf8" in encoding. The message shows which stage answered.
TEST_F(AdapterFixture, UnaryDecodeHandlerAndEncodeTable) {
  auto dispatcher = make();
  struct Case {
    json input;
    std::optional<json> output;  // none: the error below
    ErrorCode code;
    std::string message;
  };
  // The success row leaves its code at the zero value; the loop moves on to the next case before
  // reading it.
  const Case cases[] = {
      {json{{"field", "subject"}, {"reason", "ok"}},
       json{{"field", "subject"}, {"reason", "ok"}},
       {},
       ""},
      {json("a string"), std::nullopt, ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {json{{"field", 3}, {"reason", "ok"}}, std::nullopt, ErrorCode::kValidationFailed,
       "input does not match the operation schema"},
      {json{{"field", "x"}, {"reason", "fail"}}, std::nullopt, ErrorCode::kConflict,
       "handler says no"},
      {json{{"field", "x"}, {"reason", "bad-utf8"}}, std::nullopt, ErrorCode::kInternal,
       "output encoding failed"},
  };
  for (const auto& c : cases) {
    auto result = run(io, dispatcher.call("draft.update", Caller::ui("main"), c.input));
    if (c.output) {
      ASSERT_TRUE(result) << c.input.dump() << ": " << result.error().message;
      EXPECT_EQ(*result, *c.output);
      continue;
    }
    ASSERT_THAT(result, ErrorIs(testing_support::ApiErrorIs(c.code, c.message))) << c.input.dump();
    // Holds for the adapter's own errors and for the one the handler returned: neither is marked
    // for retry or carries details.
    EXPECT_FALSE(result.error().retryable);
    EXPECT_FALSE(result.error().details);
  }
}

// The stream adapter's two edges: an input of the wrong shape never reaches the handler, and
// a final result that cannot be encoded fails the job.
TEST_F(AdapterFixture, StreamInputOfTheWrongShapeNeverReachesTheHandler) {
  struct Case {
    json input;
    int runs;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {json::array(), 0, ErrorCode::kValidationFailed, "input does not match the operation schema"},
      {json{{"field", "x"}, {"reason", "bad-utf8"}}, 1, ErrorCode::kInternal,
       "output encoding failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    stream_runs = 0;
    // A run that ended for lack of work leaves the context stopped; without restart the next
    // case's io.run() would return at once and its job would never execute.
    io.restart();
    auto dispatcher = make();
    auto [sink, rx] = ChannelSink::make();
    auto id = dispatcher.start_stream(Caller::ui("main"), "proof.run", c.input, sink);
    // Even the wrongly shaped array gets a job id. Its error arrives through the sink, not as the
    // return value of start_stream.
    ASSERT_TRUE(id);
    // Returns once no work is left, so the drain and the status query below see the job's final
    // state.
    io.run();
    EXPECT_EQ(stream_runs, c.runs);
    auto items = rx.drain();
    // The handler sends no frames of its own, so the closing error is the one item in the channel.
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<StreamError>(items[0].second));
    auto error = std::get<StreamError>(items[0].second).error;
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(dispatcher.jobs()->status(Caller::ui("main"), *id), StreamStatus::kFailed);
  }
}

TEST_F(AdapterFixture, TypedInProcessCallsReportEncodingAndDecodingFailures) {
  Registry registry;
  frame::add(registry, *catalogue::spec("draft.update"), &echo);
  // Inserted directly rather than through frame::add, so no typed adapter checks the output and a
  // bare JSON string reaches call_typed.
  registry.insert(*catalogue::spec("thread.get"),
                  testing_support::unary([](Ctx, Caller, json) -> asio::awaitable<OpResult> {
                    co_return json("not a record");
                  }));
  Dispatcher dispatcher(std::move(registry), Ctx::builder().build(), io.get_executor());
  auto caller = Caller::system();

  auto ok =
      run(io, dispatcher.call_typed<FieldError>("draft.update", caller, FieldError{"a", "b"}));
  EXPECT_THAT(ok, IsOkAndHolds((FieldError{"a", "b"})));

  // 0xFF occurs nowhere in valid UTF-8, so the record fails while call_typed turns it into JSON.
  // The message says "input", unlike the handler-side failure, which says "output".
  auto unencodable =
      run(io, dispatcher.call_typed<FieldError>("draft.update", caller, FieldError{"\xFF", "b"}));
  ASSERT_THAT(unencodable,
              ErrorIs(testing_support::ApiErrorIs(ErrorCode::kInternal, "input encoding failed")));

  auto undecodable =
      run(io, dispatcher.call_typed<FieldError>("thread.get", Caller::ui("main"), FieldError{}));
  ASSERT_THAT(undecodable,
              ErrorIs(testing_support::ApiErrorIs(ErrorCode::kInternal, "output decoding failed")));
}

TEST(Registry, ExactNamesAndOneRegistrationPerName) {
  Registry registry;
  // The two handlers answer 1 and 2, so calling the stored one later reveals which registration
  // was kept.
  auto first = testing_support::unary(
      [](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json(1); });
  auto second = testing_support::unary(
      [](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json(2); });
  registry.insert(*catalogue::spec("thread.list"), first);
  for (const char* near : {"Thread.list", "thread.list ", "thread.lis", "thread.list.x", ""}) {
    EXPECT_FALSE(registry.contains(near)) << near;
  }
  // A refused insert reports false and leaves the first handler in place, where a second plain
  // insert would end the process.
  EXPECT_FALSE(registry.insert_if_absent(*catalogue::spec("thread.list"), second));
  EXPECT_EQ(registry.find("thread.list")->handler.fn.index(), 0u);
  asio::io_context io;
  // Index 0 of the handler variant is the unary form; it is called here without a dispatcher.
  auto unary_fn = std::get<0>(registry.find("thread.list")->handler.fn);
  EXPECT_EQ(*run(io, (*unary_fn)(Ctx::builder().build(), Caller::system(), json())), json(1));
  EXPECT_TRUE(registry.insert_if_absent(*catalogue::spec("thread.get"), second));
  EXPECT_EQ(registry.size(), 2u);
}

TEST(RegistryDeathTest, SecondRegistrationOfANameStopsStartUp) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto handler = testing_support::unary(
      [](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json(); });
  // The block runs in the child process, and its error output is matched against the pattern as a
  // regular expression.
  EXPECT_DEATH(
      {
        Registry registry;
        registry.insert(*catalogue::spec("approval.list"), handler);
        registry.insert(*catalogue::spec("approval.list"), handler);
      },
      "op approval.list registered twice");
}

}  // namespace
}  // namespace orvel::kernel
