// Stream jobs: replay after a gap-free detach, gaps, retirement, admission and cancellation.
#include "test_support.h"

#include "orvel/kernel/dispatcher.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using orvel::testing::ErrorIs;

using nlohmann::json;

// Counts only StreamFrame items; the closing StreamDone or StreamError is left out. A replay of
// 512 frames to a finished job therefore drains as 513 items but counts as 512 here.
std::size_t frames_in(const std::vector<std::pair<JobId, StreamItem>>& items) {
  return std::count_if(items.begin(), items.end(), [](const auto& item) {
    return std::holds_alternative<StreamFrame>(item.second);
  });
}

// Builds a job that has already ended, with nobody listening while it ran. Frames are numbered
// from 1 and each payload equals its sequence number. finish comes after the last push, so the
// result is the closing item of any replay.
std::shared_ptr<Job> finished_job(std::uint64_t frames) {
  auto job = std::make_shared<Job>(JobId::generate(), Principal::user(), std::nullopt, "proof.run",
                                   nullptr);
  for (std::uint64_t seq = 1; seq <= frames; ++seq) job->push(share_json(json(seq)), seq);
  job->finish(json("done"));
  return job;
}

// Checks which resume points a job can still serve. A job with 600 frames has dropped 1 to 88 and
// holds 89 to 600, so an attach succeeds only if the frame after last_seen is still held.
TEST(StreamReplay, GapAndReplayTable) {
  struct Case {
    std::optional<std::uint64_t> last_seen;
    bool gap;
    std::uint64_t replayed;
  };
  // Seen up to 88 is the boundary: the next frame wanted is 89, the oldest one held, so 600 - 88 =
  // 512 are replayed. Seen up to 100 leaves 500. Seen up to 50 would need 51 to 88, which are
  // gone. No last_seen asks for everything from frame 1, which is also a gap here.
  const Case cases[] = {
      {50, true, 0}, {88, false, 512}, {100, false, 500}, {std::nullopt, true, 0}};
  for (const auto& c : cases) {
    // A fresh job for each row, because a successful attach leaves its sink on the job and would
    // spoil the has_sink check of a later row.
    auto job = finished_job(600);
    EXPECT_EQ(job->dropped_seq(), 88u);
    auto [sink, rx] = ChannelSink::make();
    auto attach = job->attach(c.last_seen, sink);
    if (c.gap) {
      EXPECT_EQ(attach.kind, Attach::Kind::kGap);
      // On a gap, first and last give the range that is still held, 89 to 600.
      EXPECT_EQ(attach.first, 89u);
      EXPECT_EQ(attach.last, 600u);
      // A refused attach has no side effects: the sink is not kept and nothing is sent to it, not
      // even the stored result.
      EXPECT_FALSE(job->has_sink());
      EXPECT_TRUE(rx.drain().empty());
      continue;
    }
    EXPECT_EQ(attach.kind, Attach::Kind::kAttached);
    EXPECT_EQ(attach.replayed, c.replayed);
    auto items = rx.drain();
    EXPECT_EQ(frames_in(items), c.replayed);
    EXPECT_TRUE(std::holds_alternative<StreamDone>(items.back().second));
  }
  // Attaching without a last_seen is a gap only once frames have been dropped. With 3 frames, all
  // still held, the whole stream is replayed.
  auto small = finished_job(3);
  auto [sink, rx] = ChannelSink::make();
  EXPECT_EQ(small->attach(std::nullopt, sink).replayed, 3u);
}

TEST(StreamReplay, SecondSinkReplacesFirstAndClosedSinkIsDropped) {
  auto job = std::make_shared<Job>(JobId::generate(), Principal::user(), std::nullopt, "proof.run",
                                   nullptr);
  auto [first, first_rx] = ChannelSink::make();
  auto [second, second_rx] = ChannelSink::make();
  // Both sinks attach before anything is pushed, so frame 1 shows which of them the job kept. Only
  // the later one gets it; a job feeds one sink at a time.
  job->attach(std::nullopt, first);
  job->attach(std::nullopt, second);
  job->push(share_json(json(1)), 1);
  EXPECT_TRUE(first_rx.drain().empty());
  EXPECT_EQ(second_rx.drain().size(), 1u);
  {
    // This sink replaces `second`, and its receiver is destroyed at the end of the block while the
    // job still has the sink. The job finds that out at the next push.
    auto [closing, closing_rx] = ChannelSink::make();
    job->attach(std::nullopt, closing);
  }  // receiver gone
  job->push(share_json(json(2)), 2);
  EXPECT_FALSE(job->has_sink());
  // Frame 2 was buffered although its delivery failed, so a sink that has seen frame 1 gets
  // exactly that one replayed.
  EXPECT_EQ(job->attach(1, second).replayed, 1u);
}

// A sink that closes during the replay is not kept, nor is the one it was to replace; the
// job goes on buffering and a later attach replays from the same point.
TEST(StreamReplay, ASinkClosedDuringReplayLeavesTheJobWithoutASink) {
  auto job = std::make_shared<Job>(JobId::generate(), Principal::user(), std::nullopt, "proof.run",
                                   nullptr);
  auto [first, first_rx] = ChannelSink::make();
  job->attach(std::nullopt, first);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) job->push(share_json(json(seq)), seq);
  // Empties the first receiver, so that finding it empty after frame 4 proves the replaced sink
  // was not put back.
  first_rx.drain();
  {
    auto [closing, closing_rx] = ChannelSink::make();
    // A structured binding cannot be destroyed before its scope ends, so the receiver is moved
    // into an optional and reset. The sink is then already closed when attach starts to replay
    // frames 2 and 3.
    std::optional<ChannelSink::Receiver> gone(std::move(closing_rx));
    gone.reset();
    // The result is still kAttached. A closed sink shows up in has_sink, not in what attach
    // returns, so a caller can't take kAttached as proof of delivery.
    EXPECT_EQ(job->attach(1, closing).kind, Attach::Kind::kAttached);
  }
  EXPECT_FALSE(job->has_sink());
  job->push(share_json(json(4)), 4);
  EXPECT_TRUE(first_rx.drain().empty());
  auto [again, again_rx] = ChannelSink::make();
  // Resuming after frame 1 yields frames 2, 3 and 4: the failed replay used nothing up, and frame
  // 4 was buffered while no sink was attached.
  EXPECT_EQ(job->attach(1, again).replayed, 3u);
  EXPECT_EQ(frames_in(again_rx.drain()), 3u);
}

// A waiting receiver takes what was queued, then hears that the job let go of its sink
// instead of waiting for items that can no longer come.
TEST(StreamReplay, AReceiverHearsWhenItsSinkIsDropped) {
  auto job = std::make_shared<Job>(JobId::generate(), Principal::user(), std::nullopt, "proof.run",
                                   nullptr);
  auto [sink, rx] = ChannelSink::make();
  job->attach(std::nullopt, sink);
  // Gives up the test's own handle, leaving the sink to the job. Attaching `other` below then
  // makes the job let go of it, with frame 1 still queued and unread.
  sink.reset();
  job->push(share_json(json(1)), 1);
  auto [other, other_rx] = ChannelSink::make();
  job->attach(std::nullopt, other);
  asio::io_context io;
  auto first = orvel::testing::run(io, rx.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<StreamFrame>(first->second));
  // An empty optional marks the end of the channel. If the receiver were not told, this recv would
  // have nothing to wake it.
  EXPECT_FALSE(orvel::testing::run(io, rx.recv()).has_value());
}

// The first argument is what a caller may reach, the second what is asked for. nullopt means
// unrestricted: it covers any list, but no list covers it, however long. Otherwise each account
// asked for must be in the first list, so {1, 2} covers {2} and an empty list is covered while
// covering nothing itself.
TEST(StreamCovers, Table) {
  using L = std::optional<std::vector<AccountId>>;
  EXPECT_TRUE(stream::covers(std::nullopt, L{{AccountId(1)}}));
  EXPECT_FALSE(stream::covers(L{{AccountId(1), AccountId(2)}}, std::nullopt));
  // The vector is spelled out because L{} would be nullopt, meaning every account instead of none.
  EXPECT_TRUE(stream::covers(L{{AccountId(1), AccountId(2)}}, L{std::vector<AccountId>{}}));
  EXPECT_FALSE(stream::covers(L{std::vector<AccountId>{}}, L{{AccountId(1)}}));
  EXPECT_TRUE(stream::covers(L{{AccountId(1), AccountId(2)}}, L{{AccountId(2)}}));
}

// Jobs make progress only while a test drives `io`. poll runs what is ready and returns, which
// suits handlers that are parked; run goes on until no work is left. After a run that ended this
// way, restart must come before the next run, or that run returns at once.
struct StreamFixture : ::testing::Test {
  asio::io_context io;
  CancelToken release;  // lets blocking handlers finish

  // Registers one scripted handler under several operations. The input flags choose how it ends,
  // so tests steer a job through its JSON input and the differences between operations come from
  // their specs alone.
  Dispatcher make() {
    Registry registry;
    // The coroutine reaches `release` through `this` in the closure, and a coroutine frame does
    // not copy its lambda's captures. Both the closure and the fixture must outlive every job the
    // handler is running.
    auto handler =
        testing_support::streaming([this](Ctx, Caller, json input, FrameSender frames,
                                          CancelToken token) -> asio::awaitable<OpResult> {
          // Sent before any flag is looked at, so each job on this handler has frame 1 buffered
          // however it ends, and resuming after 1 leaves only the result.
          frames.send(FrameMsg{share_json(json("f1")), 1});
          if (input.value("block", false)) co_await (release.wait());
          if (input.value("wait_cancel", false)) {
            co_await token.wait();
            // Deliberately not a cancellation error: the job itself has to turn it into one, which
            // CancelTurnsHandlerErrorIntoCancelled checks.
            co_return std::unexpected(ApiError(ErrorCode::kInternal, "stopped"));
          }
          // This branch ignores the token. The job can end early only if the wait itself is
          // cancelled from outside, which the shutdown test relies on.
          if (input.value("sleep", false)) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
          }
          if (input.value("throw_other", false)) throw 42;  // not a std::exception
          // The opposite of wait_cancel: it notices the cancel but still returns a value.
          if (input.value("wait_cancel_ok", false)) {
            co_await token.wait();
            co_return json("late");
          }
          co_return json("final");
        });
    registry.insert(*catalogue::spec("proof.run"), handler);
    registry.insert(*catalogue::spec("view.preview"), handler);
    registry.insert(*catalogue::spec("research.run"), handler);
    // An outbound stream open to every caller kind; "consume" stands in for the approval gate.
    auto outbound = *catalogue::spec("research.run");
    outbound.name = "test.outboundStream";
    outbound.outbound = true;
    outbound.callers =
        caller_bits::kUi | caller_bits::kMcp | caller_bits::kWorkflow | caller_bits::kSystem;
    registry.insert(outbound,
                    testing_support::streaming([](Ctx, Caller caller, json input, FrameSender,
                                                  CancelToken) -> asio::awaitable<OpResult> {
                      // The caller arrives by value, but the flag is held through a pointer.
                      // Setting it here is therefore visible to the code that judges the result
                      // after the handler returns.
                      if (input.value("consume", false)) caller.approval_consumed->store(true);
                      co_return json("sent");
                    }));
    // A unary operation, present so that start_stream can be refused for the kind of operation and
    // not for an unknown name.
    registry.insert(*catalogue::spec("thread.list"),
                    testing_support::unary(
                        [](Ctx, Caller, json) -> asio::awaitable<OpResult> { co_return json(); }));
    return Dispatcher(std::move(registry), Ctx::builder().build(), io.get_executor());
  }
};

TEST_F(StreamFixture, FramesThenResultReachTheSink) {
  auto dispatcher = make();
  auto [sink, rx] = ChannelSink::make();
  auto id = dispatcher.start_stream(Caller::ui("main"), "proof.run", json::object(), sink);
  ASSERT_TRUE(id);
  io.run();
  auto items = rx.drain();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*std::get<StreamFrame>(items[0].second).value, json("f1"));
  EXPECT_EQ(*std::get<StreamDone>(items[1].second).value, json("final"));
  EXPECT_EQ(dispatcher.jobs()->status(Caller::ui("main"), *id), StreamStatus::kDone);

  auto not_stream =
      dispatcher.start_stream(Caller::ui("main"), "thread.list", json::object(), sink);
  ASSERT_FALSE(not_stream);
  EXPECT_EQ(not_stream.error().message, "not a stream operation");
}

TEST_F(StreamFixture, OtherPrincipalsAndRestrictedCallersCannotFindTheJob) {
  auto dispatcher = make();
  // A null sink is allowed: the job runs with nobody listening and keeps its output for a later
  // attach.
  auto id = dispatcher.start_stream(Caller::ui("main"), "proof.run", json::object(), nullptr);
  ASSERT_TRUE(id);
  io.run();
  auto [sink, rx] = ChannelSink::make();
  // A job owned by someone else is reported as not found, not as forbidden, so the reply does not
  // reveal that the id exists.
  auto other =
      dispatcher.attach_stream(Caller::mcp(1, {Scope::kRead}, {}), *id, std::nullopt, sink);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "stream job not found");
  Caller restricted = Caller::ui("main");
  // Same principal, narrower reach: the job was started without an account limit, and a list of
  // accounts never covers that.
  restricted.accounts = std::vector{AccountId(1)};
  EXPECT_FALSE(dispatcher.jobs()->status(restricted, *id));
  // Re-authorised against the operation: a compose window may not attach to a main-only op.
  auto preview =
      dispatcher.start_stream(Caller::ui("main"), "view.preview", json::object(), nullptr);
  io.restart();
  io.run();
  // The compose window belongs to the same user, so the job is found; it is the operation's window
  // rule that refuses.
  auto from_compose =
      dispatcher.attach_stream(Caller::ui("compose-1"), *preview, std::nullopt, sink);
  ASSERT_FALSE(from_compose);
  EXPECT_EQ(from_compose.error().message, "operation not available in this window");
}

// A window that goes away does not stop its job: it runs on, keeps its result, and a new
// sink picks up where the old one left off.
TEST_F(StreamFixture, DetachedJobRunsOnAndKeepsItsResult) {
  auto dispatcher = make();
  const Caller ui = Caller::ui("main");
  auto [sink, rx] = ChannelSink::make();
  auto id = dispatcher.start_stream(ui, "proof.run", json{{"block", true}}, sink);
  ASSERT_TRUE(id);
  // poll, not run, because the handler is now parked on `release` and nothing has freed it yet.
  // Draining frame 1 next means that anything found in `rx` later must have arrived after the
  // detach.
  io.poll();
  EXPECT_EQ(frames_in(rx.drain()), 1u);

  // Detaching checks ownership as well; otherwise one client could cut off another's stream.
  auto stranger = dispatcher.jobs()->detach(Caller::mcp(3, {Scope::kRead}, {AccountId(1)}), *id);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message, "stream job not found");
  ASSERT_TRUE(dispatcher.jobs()->detach(ui, *id));
  EXPECT_EQ(dispatcher.jobs()->status(ui, *id), StreamStatus::kRunning);
  release.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(rx.drain().empty());
  EXPECT_EQ(dispatcher.jobs()->status(ui, *id), StreamStatus::kDone);

  auto [again, again_rx] = ChannelSink::make();
  // Frame 1 is the only frame and has been seen, so no frames are replayed, yet the attach still
  // delivers the stored result. `replayed` counts frames only.
  auto attached = dispatcher.attach_stream(ui, *id, 1, again);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->kind, Attach::Kind::kAttached);
  EXPECT_EQ(attached->replayed, 0u);
  auto items = again_rx.drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*std::get<StreamDone>(items[0].second).value, json("final"));
}

TEST_F(StreamFixture, CancelTurnsHandlerErrorIntoCancelled) {
  auto dispatcher = make();
  auto [sink, rx] = ChannelSink::make();
  auto id =
      dispatcher.start_stream(Caller::ui("main"), "proof.run", json{{"wait_cancel", true}}, sink);
  // Lets the handler get as far as waiting on its token, so the cancel reaches a running job and
  // not one that has yet to start.
  io.poll();
  ASSERT_TRUE(dispatcher.cancel_stream(Caller::ui("main"), *id));
  io.run();
  EXPECT_EQ(dispatcher.jobs()->status(Caller::ui("main"), *id), StreamStatus::kCancelled);
  auto items = rx.drain();
  // The handler returned kInternal with "stopped". Because the job had been cancelled, both the
  // code and the message are replaced, and the error is not marked retryable.
  auto error = std::get<StreamError>(items.back().second).error;
  EXPECT_EQ(error.code, ErrorCode::kCancelled);
  EXPECT_EQ(error.message, "cancelled");
  EXPECT_FALSE(error.retryable);
}

// Whatever a handler throws, its job ends with an error and leaves the running count.
TEST_F(StreamFixture, AHandlerThrowingAnythingEndsItsJobFailed) {
  auto dispatcher = make();
  auto [sink, rx] = ChannelSink::make();
  auto id =
      dispatcher.start_stream(Caller::ui("main"), "proof.run", json{{"throw_other", true}}, sink);
  ASSERT_TRUE(id);
  // The thrown int must be caught inside the job. If it escaped into the io_context, it would come
  // out of run and end the test here.
  io.run();
  EXPECT_EQ(dispatcher.jobs()->status(Caller::ui("main"), *id), StreamStatus::kFailed);
  auto items = rx.drain();
  ASSERT_FALSE(items.empty());
  const auto error = std::get<StreamError>(items.back().second).error;
  EXPECT_EQ(error.code, ErrorCode::kInternal);
  EXPECT_EQ(error.message, "stream handler failed");
}

// A handler that still succeeds after being cancelled keeps its result.
TEST_F(StreamFixture, SuccessAfterCancelStaysDone) {
  auto dispatcher = make();
  auto [sink, rx] = ChannelSink::make();
  auto id = dispatcher.start_stream(Caller::ui("main"), "proof.run", json{{"wait_cancel_ok", true}},
                                    sink);
  io.poll();
  ASSERT_TRUE(dispatcher.cancel_stream(Caller::ui("main"), *id));
  io.run();
  EXPECT_EQ(dispatcher.jobs()->status(Caller::ui("main"), *id), StreamStatus::kDone);
  EXPECT_EQ(*std::get<StreamDone>(rx.drain().back().second).value, json("late"));
}

TEST_F(StreamFixture, StartRefusalsTable) {
  auto dispatcher = make();
  Caller workflow = Caller::workflow(5, {AccountId(1)});
  struct Case {
    Caller caller;
    const char* op;
    json input;
    ErrorCode code;
    const char* message;
  };
  // Each row fails one check: an unregistered name, an account outside the caller's list, a kind
  // of caller the operation does not admit, a window it does not admit, and an operation that does
  // not stream. The foreign account is reported as not found, as foreign jobs are.
  const Case cases[] = {
      {Caller::ui("main"), "proof.runs", json::object(), ErrorCode::kUnsupported,
       "unknown operation"},
      {workflow, "research.run", json{{"accountId", 2}}, ErrorCode::kNotFound, "account not found"},
      {workflow, "proof.run", json::object(), ErrorCode::kPermissionDenied,
       "caller may not invoke this operation"},
      {Caller::ui("compose-1"), "view.preview", json::object(), ErrorCode::kPermissionDenied,
       "operation not available in this window"},
      {Caller::ui("main"), "thread.list", json::object(), ErrorCode::kValidationFailed,
       "not a stream operation"},
  };
  for (const auto& c : cases) {
    auto id = dispatcher.start_stream(c.caller, c.op, c.input, nullptr);
    ASSERT_THAT(id, ErrorIs(testing_support::ApiErrorIs(c.code, c.message))) << c.op;
  }
  // A refused start leaves no job behind. The start that follows repeats the second row with
  // account 1, which shows that the account id alone caused that refusal.
  EXPECT_EQ(dispatcher.jobs()->size(), 0u);
  EXPECT_TRUE(dispatcher.start_stream(workflow, "research.run", json{{"accountId", 1}}, nullptr));
}

// The approval check falls on the outcome, not on the start: every row starts, and a refusal
// arrives as the closing item even though the handler returned "sent". A handler must therefore
// consume the approval before it acts. The main window is let through without one.
TEST_F(StreamFixture, OutboundStreamNeedsConsumedApprovalForNonUi) {
  auto dispatcher = make();
  struct Case {
    Caller caller;
    bool consume;
    bool refused;
  };
  const Case cases[] = {
      {Caller::mcp(3, {Scope::kRead}, {AccountId(1)}), false, true},
      {Caller::workflow(4, {AccountId(1)}), false, true},
      {Caller::system(), false, true},
      {Caller::mcp(3, {Scope::kRead}, {AccountId(1)}), true, false},
      {Caller::ui("main"), false, false},
  };
  for (const auto& c : cases) {
    auto [sink, rx] = ChannelSink::make();
    auto id = dispatcher.start_stream(c.caller, "test.outboundStream", json{{"consume", c.consume}},
                                      sink);
    ASSERT_TRUE(id) << c.caller.encode();
    io.restart();
    io.run();
    // `auto` copies the item, which matters because the drained vector is a temporary that dies at
    // the end of this statement.
    auto last = rx.drain().back().second;
    if (!c.refused) {
      EXPECT_EQ(*std::get<StreamDone>(last).value, json("sent")) << c.caller.encode();
      continue;
    }
    auto error = std::get<StreamError>(last).error;
    EXPECT_EQ(error.code, ErrorCode::kApprovalRequired) << c.caller.encode();
    EXPECT_EQ(error.message, "user approval required");
  }
}

// Jobs that other subsystems start under names the registry does not hold.
TEST_F(StreamFixture, UnregisteredJobOpsOpenToMainAndComposeOnly) {
  auto dispatcher = make();
  // Goes straight to the job table and skips start_stream, since "assist.autoDraft" has no spec to
  // check against. Attach and cancel then have to fall back on a rule of their own.
  auto start = [&](const Caller& caller) {
    auto job = dispatcher.jobs()->make_job(caller, "assist.autoDraft", nullptr);
    // The lambda is called at once and its closure is gone after this statement, while the
    // coroutine runs later. That works only because it captures nothing.
    dispatcher.jobs()->spawn(job, []() -> asio::awaitable<OpResult> { co_return json("draft"); }());
    return job->id();
  };
  auto user_job = start(Caller::ui("main"));
  auto system_job = start(Caller::system());
  io.run();
  struct Case {
    Caller caller;
    JobId job;
    const char* refusal;  // null: attaches
  };
  const Case cases[] = {
      {Caller::ui("main"), user_job, nullptr},
      {Caller::ui("compose-7"), user_job, nullptr},
      {Caller::ui("meeting"), user_job, "operation not available in this window"},
      {Caller::ui("print"), user_job, "operation not available in this window"},
      {Caller::system(), system_job, nullptr},
      {Caller::system(), user_job, "stream job not found"},
  };
  for (const auto& c : cases) {
    auto [sink, rx] = ChannelSink::make();
    auto attached = dispatcher.attach_stream(c.caller, c.job, std::nullopt, sink);
    // The jobs have already finished, and cancelling one still succeeds without changing it: the
    // second row attaches to the job the first row cancelled and still receives "draft".
    auto cancelled = dispatcher.cancel_stream(c.caller, c.job);
    if (!c.refusal) {
      ASSERT_TRUE(attached) << c.caller.encode() << ": " << attached.error().message;
      EXPECT_TRUE(cancelled);
      EXPECT_EQ(*std::get<StreamDone>(rx.drain().back().second).value, json("draft"));
      continue;
    }
    ASSERT_FALSE(attached) << c.caller.encode();
    EXPECT_EQ(attached.error().message, c.refusal) << c.caller.encode();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, c.refusal);
  }
}

TEST_F(StreamFixture, ShutdownCancelsEveryRunningJob) {
  auto dispatcher = make();
  CancelToken shutdown;
  // `ended` is a token the canceller fires when it is through, so it must still be unset before
  // the shutdown.
  auto ended = spawn_stream_canceller(io.get_executor(), dispatcher.jobs(), shutdown);
  auto caller = Caller::ui("main");
  // One handler watches its token; the other is stopped at the await it is parked on.
  auto watching =
      dispatcher.start_stream(caller, "proof.run", json{{"wait_cancel", true}}, nullptr);
  auto parked = dispatcher.start_stream(caller, "proof.run", json{{"sleep", true}}, nullptr);
  auto done = dispatcher.start_stream(caller, "proof.run", json::object(), nullptr);
  // Brings the three jobs to the states the test needs: two suspended, one finished.
  io.poll();
  EXPECT_EQ(dispatcher.jobs()->status(caller, *watching), StreamStatus::kRunning);
  EXPECT_EQ(dispatcher.jobs()->status(caller, *done), StreamStatus::kDone);
  EXPECT_FALSE(ended.cancelled());
  shutdown.cancel();
  io.restart();
  // That run returns at all shows the one-hour timer was abandoned. Jobs that finished before the
  // shutdown keep their status, as the last check confirms.
  io.run();
  EXPECT_TRUE(ended.cancelled());
  EXPECT_EQ(dispatcher.jobs()->status(caller, *watching), StreamStatus::kCancelled);
  EXPECT_EQ(dispatcher.jobs()->status(caller, *parked), StreamStatus::kCancelled);
  EXPECT_EQ(dispatcher.jobs()->status(caller, *done), StreamStatus::kDone);
}

// Four threads make 12 starts each, 48 in all, against a limit of 32 running jobs, so exactly 16
// must be refused. Nothing drives `io` meanwhile, so no job can finish and free a place. Checking
// and counting in separate steps would let two threads share the last place and push admitted past
// 32.
TEST_F(StreamFixture, AdmissionLimitHoldsUnderParallelStarts) {
  auto dispatcher = make();
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Half the threads use another window. Both count towards the same user, so opening more
        // windows does not raise the limit.
        auto id = dispatcher.start_stream(Caller::ui(t % 2 ? "main" : "compose-1"), "proof.run",
                                          json{{"block", true}}, nullptr);
        if (id) {
          ++admitted;
        } else {
          EXPECT_EQ(id.error().code, ErrorCode::kRateLimited);
          EXPECT_EQ(id.error().message, "too many running stream jobs");
          EXPECT_TRUE(id.error().retryable);
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted, 32);
  EXPECT_EQ(refused, 16);
  // Another principal is not limited by the user's jobs.
  EXPECT_TRUE(dispatcher.jobs()->admit(Caller::system()));
  EXPECT_FALSE(dispatcher.jobs()->admit(Caller::ui("meeting")));
  // Frees all 32 parked handlers at once. When run returns they have ended and given back their
  // places, so a new start is admitted.
  release.cancel();
  io.run();
  auto after = dispatcher.start_stream(Caller::ui("main"), "proof.run", json::object(), nullptr);
  EXPECT_TRUE(after) << (after ? "" : after.error().message);
}

// Finished jobs are kept for late attaches, but only 64 of them. The first plus 63 more makes 64,
// so it can still be found; one more makes 65 and the oldest goes.
TEST_F(StreamFixture, OldestFinishedJobRetiredAfterSixtyFourMore) {
  auto dispatcher = make();
  auto caller = Caller::ui("main");
  auto first = dispatcher.start_stream(caller, "proof.run", json::object(), nullptr);
  io.run();
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(dispatcher.start_stream(caller, "proof.run", json::object(), nullptr));
    // Each job is run to its end before the next starts. This fixes the order in which they finish
    // and keeps the test clear of the limit on running jobs.
    io.restart();
    io.run();
  }
  EXPECT_TRUE(dispatcher.jobs()->status(caller, *first));
  ASSERT_TRUE(dispatcher.start_stream(caller, "proof.run", json::object(), nullptr));
  io.restart();
  io.run();
  // A retired job gives the same answer as one that belongs to somebody else, so a client can't
  // tell the two apart.
  auto gone = dispatcher.jobs()->status(caller, *first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "stream job not found");
}

}  // namespace
}  // namespace orvel::kernel
