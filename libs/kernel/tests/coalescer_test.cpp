// The coalescer as a pure state machine over a millisecond clock, and the bounded bus.
#include <nlohmann/json.hpp>

#include "orvel/kernel/coalescer.h"
#include "orvel/testing/log_capture.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

// Leaving out threads gives absent ids, which is not the same as an empty list: absent ids put no
// limit on which threads changed.
ChangedEvent change(std::int64_t rev, std::vector<Topic> topics,
                    std::optional<std::vector<ThreadId>> threads = std::nullopt,
                    std::optional<ActionId> cause = std::nullopt) {
  return ChangedEvent{Rev(rev), std::move(topics), std::move(threads), std::nullopt, cause};
}

ProgressEvent progress(std::string key, std::uint64_t done) {
  ProgressEvent p;
  p.job_key = std::move(key);
  p.done = done;
  return p;
}

// The window runs from the first change and later ones do not extend it: pushes at 0 and 10 are
// due at 150, not 160. The deadline is inclusive, so 149 yields nothing and 150 yields the event.
// Merging keeps the higher rev, 3 over 2, even though the lower one came later, and joins topics
// and thread ids without repeats, topics in the order first seen.
TEST(Coalescer, ChangesOfOneCauseMergeWithinTheWindow) {
  Coalescer c;
  EXPECT_TRUE(
      c.push(change(3, {Topic::kThread, Topic::kLabel}, std::vector{ThreadId(1)}), 0).empty());
  EXPECT_TRUE(
      c.push(change(2, {Topic::kMessage, Topic::kThread}, std::vector{ThreadId(2), ThreadId(1)}),
             10)
          .empty());
  EXPECT_EQ(c.next_deadline(), 150u);
  EXPECT_TRUE(c.poll(149).empty());
  auto out = c.poll(150);
  ASSERT_EQ(out.size(), 1u);
  auto merged = std::get<ChangedEvent>(out[0]);
  EXPECT_EQ(merged.rev, Rev(3));
  EXPECT_EQ(merged.topics, (std::vector{Topic::kThread, Topic::kLabel, Topic::kMessage}));
  EXPECT_EQ(merged.thread_ids, (std::vector{ThreadId(1), ThreadId(2)}));
  EXPECT_EQ(c.next_deadline(), std::nullopt);
}

// Merging absent ids with the list {1, 2} must give absent ids; keeping the list would claim that
// only those two threads changed. A change without a cause counts as a different cause from a, so
// the push at 20 releases it.
TEST(Coalescer, AbsentIdsWinAndAnotherCauseFlushes) {
  Coalescer c;
  c.push(change(1, {Topic::kThread}, std::vector{ThreadId(1), ThreadId(2)}), 0);
  c.push(change(1, {Topic::kThread}, std::nullopt), 5);
  auto a = ActionId::generate(), b = ActionId::generate();
  auto out = c.push(change(4, {Topic::kDraft}, std::nullopt, a), 20);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ChangedEvent>(out[0]).thread_ids, std::nullopt);
  out = c.push(change(5, {Topic::kDraft}, std::nullopt, b), 40);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ChangedEvent>(out[0]).cause_action_id, a);
  // The window restarts with the change that caused the flush: pushed at 40, due at 40 + 150 =
  // 190.
  EXPECT_EQ(c.next_deadline(), 190u);
  out = c.poll(190);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ChangedEvent>(out[0]).cause_action_id, b);
}

// The first event goes out at once and opens a 250 ms slot for its job. Within the slot only the
// newest event is kept, so done 2 is replaced by 3 and never sent. Sending 3 at 250 opens another
// slot, up to 500, which holds nothing; the poll at 500 drops it.
TEST(Coalescer, ProgressThrottledPerJob) {
  Coalescer c;
  EXPECT_EQ(c.push(progress("j", 1), 0).size(), 1u);
  EXPECT_TRUE(c.push(progress("j", 2), 100).empty());
  EXPECT_TRUE(c.push(progress("j", 3), 200).empty());
  EXPECT_EQ(c.next_deadline(), 250u);
  auto out = c.poll(250);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ProgressEvent>(out[0]).done, 3u);
  EXPECT_EQ(c.next_deadline(), std::nullopt);  // an idle slot imposes no deadline
  EXPECT_TRUE(c.poll(499).empty());
  EXPECT_TRUE(c.poll(500).empty());
  // The slot is gone: the next event of the job goes out at once.
  EXPECT_EQ(c.push(progress("j", 4), 501).size(), 1u);
}

// The first progress event of each job leaves immediately, so each job needs a second one for
// something to be held back. The toast passes straight through and does not push out the waiting
// change. On flushing, the change comes first and then progress ordered by job key, a before b,
// although b was pushed first.
TEST(Coalescer, OtherEventsPassAndFlushOrder) {
  Coalescer c;
  c.push(change(1, {Topic::kThread}), 0);
  c.push(progress("b", 1), 0);
  c.push(progress("a", 1), 0);
  c.push(progress("b", 2), 10);
  c.push(progress("a", 2), 10);
  auto toast = c.push(ToastEvent{"sent", {}, std::nullopt, false}, 20);
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ToastEvent>(toast[0]));
  auto out = c.flush_all();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ChangedEvent>(out[0]));
  EXPECT_EQ(std::get<ProgressEvent>(out[1]).job_key, "a");
  EXPECT_EQ(std::get<ProgressEvent>(out[2]).job_key, "b");
  EXPECT_TRUE(c.flush_all().empty());
}

// After a loss nobody knows what changed, so the result names all 16 topics and no thread ids. A
// coalescer that has seen no change uses rev 0.
TEST(Coalescer, LagForcesAllTopicsAtHighestRev) {
  Coalescer fresh;
  fresh.push_lagged(0);
  auto out = fresh.flush_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ChangedEvent>(out[0]).rev, Rev(0));
  EXPECT_EQ(std::get<ChangedEvent>(out[0]).topics.size(), 16u);
  Coalescer c;
  c.push(change(9, {Topic::kThread}), 0);
  // Sends the change on its way (due at 150) before the lag, which shows that rev 9 is remembered
  // after nothing is pending any more.
  c.poll(200);
  c.push_lagged(300);
  auto lagged = std::get<ChangedEvent>(c.flush_all().at(0));
  EXPECT_EQ(lagged.rev, Rev(9));
  EXPECT_EQ(lagged.thread_ids, std::nullopt);
}

// Without saturation kEnd - 10 + 150 would wrap round to 139, a time long past, and the next poll
// would release the event early. The sum must stop at kEnd instead, and the event must still come
// out there.
TEST(Coalescer, DeadlinesNearTheClocksEndSaturate) {
  constexpr auto kEnd = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::function<void(Coalescer&)> feed;
  };
  const std::vector<Case> cases = {
      {"change", [](Coalescer& c) { c.push(change(1, {Topic::kThread}), kEnd - 10); }},
      {"progress",
       [](Coalescer& c) {
         c.push(progress("j", 1), kEnd - 10);
         // The first progress event is sent at once, so a second is needed for a held event and
         // with it a deadline.
         c.push(progress("j", 2), kEnd - 5);
       }},
  };
  for (const auto& k : cases) {
    Coalescer c;
    k.feed(c);
    EXPECT_EQ(c.next_deadline(), kEnd) << k.what;
    EXPECT_TRUE(c.poll(kEnd - 1).empty()) << k.what;
    EXPECT_EQ(c.poll(kEnd).size(), 1u) << k.what;
  }
}

// The event emitted before subscribe() is neither delivered nor counted as missed. Of the 1030
// that follow, 1030 - 1024 = 6 are lost, events 0 to 5. The loss is reported once, by a read that
// carries no event, and the next read returns the oldest one kept, 6.
TEST(EventBus, SlowReceiverIsToldHowMuchItLost) {
  EventBus bus;
  bus.emit(ActionEvent{"dropped: nobody listens"});
  auto rx = bus.subscribe();
  for (int i = 0; i < 1030; ++i) bus.emit(ActionEvent{std::to_string(i)});
  auto first = rx.try_recv();
  EXPECT_EQ(first.status, base::ReceiveStatus::kLagged);
  EXPECT_EQ(first.missed, 6u);
  auto next = rx.try_recv();
  ASSERT_EQ(next.status, base::ReceiveStatus::kValue);
  EXPECT_EQ(std::get<ActionEvent>(*next.value).command_id, "6");
}

// The bus keeps the last 1024 events: a receiver that many behind loses none, one more loses
// the oldest.
TEST(EventBus, KeepsExactlyTheLast1024) {
  struct Case {
    int sent;
    std::uint64_t missed;
  };
  for (const Case c : {Case{1023, 0}, Case{1024, 0}, Case{1025, 1}}) {
    EventBus bus;
    auto rx = bus.subscribe();
    for (int i = 0; i < c.sent; ++i) bus.emit(ActionEvent{std::to_string(i)});
    auto read = rx.try_recv();
    if (c.missed > 0) {
      EXPECT_EQ(read.status, base::ReceiveStatus::kLagged) << c.sent;
      EXPECT_EQ(read.missed, c.missed) << c.sent;
      read = rx.try_recv();
    }
    ASSERT_EQ(read.status, base::ReceiveStatus::kValue) << c.sent;
    EXPECT_EQ(std::get<ActionEvent>(*read.value).command_id, std::to_string(c.missed)) << c.sent;
    // Starts at 1 for the value already read above. With 1025 sent and 1 missed, the loop has to
    // reach 1024.
    int rest = 1;
    while (rx.try_recv().status == base::ReceiveStatus::kValue) ++rest;
    EXPECT_EQ(rest, c.sent - static_cast<int>(c.missed)) << c.sent;
  }
}

// The receiver sits in an optional outside the block so that it outlives the bus. Events already
// sent can still be read after the bus is gone; only then does the status become kClosed rather
// than kEmpty.
TEST(EventBus, ClosesWhenLastSenderGoes) {
  std::optional<EventReceiver> rx;
  {
    EventBus bus;
    rx.emplace(bus.subscribe());
    bus.emit(ActionEvent{"x"});
  }
  EXPECT_EQ(rx->try_recv().status, base::ReceiveStatus::kValue);
  EXPECT_EQ(rx->try_recv().status, base::ReceiveStatus::kClosed);
}

TEST(CoalescerTask, FlushesOnShutdownChangeFirst) {
  asio::io_context io;
  EventBus input, output;
  auto rx = output.subscribe();
  CancelToken shutdown;
  auto ended = bus::spawn_coalescer(io.get_executor(), input, output, shutdown);
  input.emit(ChangedEvent{Rev(1), {Topic::kThread}, std::nullopt, std::nullopt, std::nullopt});
  input.emit(progress("j", 1));
  input.emit(progress("j", 2));
  // Lets the task take in all three events before shutdown is raised. If both were ready together,
  // either might be handled first and the events could go unsent. poll() runs only what is ready,
  // so the timers for the held events do not fire.
  io.poll();
  shutdown.cancel();
  io.run();
  EXPECT_TRUE(ended.cancelled());
  std::vector<Event> seen;
  for (auto r = rx.try_recv(); r.status == base::ReceiveStatus::kValue; r = rx.try_recv())
    seen.push_back(*r.value);
  ASSERT_EQ(seen.size(), 3u);
  // Progress 1 was sent on arrival, so it precedes the flush; the change and progress 2 were held
  // and came out at shutdown, in flush order.
  EXPECT_EQ(std::get<ProgressEvent>(seen[0]).done, 1u);
  EXPECT_TRUE(std::holds_alternative<ChangedEvent>(seen[1]));
  EXPECT_EQ(std::get<ProgressEvent>(seen[2]).done, 2u);
}

// The last sender of the input bus going away ends the task as shutdown does: what it held
// is handed over, the change first.
TEST(CoalescerTask, EndsAndFlushesWhenTheInputBusCloses) {
  asio::io_context io;
  EventBus output;
  auto rx = output.subscribe();
  CancelToken shutdown;
  CancelToken ended;
  {
    // The bus lives only in this block, and its end is what closes the input. The poll inside the
    // block has to come first so that the task already holds the events by then.
    EventBus input;
    ended = bus::spawn_coalescer(io.get_executor(), input, output, shutdown);
    input.emit(progress("j", 1));
    input.emit(progress("j", 2));
    input.emit(ChangedEvent{Rev(2), {Topic::kThread}, std::nullopt, std::nullopt, std::nullopt});
    io.poll();
  }
  // A context whose poll() ran out of work counts as stopped, and run() would then return at once
  // without ending the task.
  io.restart();
  io.run();
  EXPECT_TRUE(ended.cancelled());
  EXPECT_FALSE(shutdown.cancelled());
  std::vector<Event> seen;
  for (auto r = rx.try_recv(); r.status == base::ReceiveStatus::kValue; r = rx.try_recv())
    seen.push_back(*r.value);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<ProgressEvent>(seen[0]).done, 1u);
  // The change was emitted after progress 2 and still precedes it, because flushing puts the
  // change first whatever the order of arrival.
  EXPECT_EQ(std::get<ChangedEvent>(seen[1]).rev, Rev(2));
  EXPECT_EQ(std::get<ProgressEvent>(seen[2]).done, 2u);
}

// Shutdown and a waiting event, both ready when the task looks: either may be taken first,
// so over many starts the event is sometimes sent before the end and sometimes not.
TEST(CoalescerTask, ShutdownAndAWaitingEventHaveNoPriority) {
  // The outcome of one run is a matter of chance, so only the extremes are refused. If both
  // choices were equally likely, 64 runs going the same way would have a chance of about 2 in
  // 2^64; a strict preference for either side fails every time.
  constexpr int kRuns = 64;
  int delivered = 0;
  for (int run = 0; run < kRuns; ++run) {
    asio::io_context io;
    EventBus input, output;
    auto rx = output.subscribe();
    CancelToken shutdown;
    auto ended = bus::spawn_coalescer(io.get_executor(), input, output, shutdown);
    input.emit(ActionEvent{"open"});
    // Nothing has run on io yet, so the task finds the event and the shutdown ready together on
    // its first look.
    shutdown.cancel();
    io.run();
    ASSERT_TRUE(ended.cancelled());
    if (rx.try_recv().status == base::ReceiveStatus::kValue) ++delivered;
  }
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, kRuns);
}

// Events lost on the input bus turn into one all-topics change at the highest rev seen.
TEST(CoalescerTask, LostInputForcesRevalidationOnce) {
  // Set up before the task starts, so that the count of log records below covers its whole life.
  orvel::testing::LogCapture capture;
  asio::io_context io;
  EventBus input, output;
  auto rx = output.subscribe();
  CancelToken shutdown;
  bus::spawn_coalescer(io.get_executor(), input, output, shutdown);
  input.emit(
      ChangedEvent{Rev(5), {Topic::kDraft}, std::vector{ThreadId(3)}, std::nullopt, std::nullopt});
  // The draft change must already be pending in the coalescer when the loss is noticed; otherwise
  // it would be among the oldest events on the bus and be lost itself.
  io.poll();
  // io is not run during this loop, so the receiver cannot keep up and the bus drops its oldest
  // events, six more than it can hold.
  for (std::uint64_t i = 0; i < EventBus::kCapacity + 6; ++i) input.emit(progress("sync", i));
  io.restart();
  io.poll();
  shutdown.cancel();
  io.restart();
  io.run();

  std::vector<ChangedEvent> changes;
  // The output bus is still alive, so its drained end reads as kEmpty. Any other status than a
  // value, a lag on the output included, fails the test. Progress events are skipped, as only the
  // changes are counted.
  for (auto r = rx.try_recv(); r.status != base::ReceiveStatus::kEmpty; r = rx.try_recv()) {
    ASSERT_EQ(r.status, base::ReceiveStatus::kValue);
    if (auto* c = std::get_if<ChangedEvent>(&*r.value)) changes.push_back(*c);
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].rev, Rev(5));
  // Merged into the pending draft change: its topic first, then every other one.
  auto topics = changes[0].topics;
  // Must be checked before the sort below, which loses the order of merging.
  EXPECT_EQ(topics.front(), Topic::kDraft);
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, all_topics());
  // The pending change named thread 3 alone; after merging with the loss that list would be too
  // narrow, so it is gone.
  EXPECT_EQ(changes[0].thread_ids, std::nullopt);
  auto logs = capture.records();
  // One warning for the whole gap, not one for each lost event.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::kWarn);
  EXPECT_EQ(logs[0].message, "event bus lagged; forcing revalidation");
  EXPECT_EQ(logs[0].target, "orvel_kernel::bus");
  EXPECT_TRUE(logs[0].fields.empty());
}

}  // namespace
}  // namespace orvel::kernel
