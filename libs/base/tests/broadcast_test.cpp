// The broadcast channel: order across threads, lag counting, closing and readiness callbacks.
#include "orvel/base/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

// Several senders and receivers on their own threads: every receiver sees every value,
// and each sender's values in the order it sent them.
TEST(Broadcast, EveryReceiverSeesEverySendersValuesInOrder) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 200;
  constexpr int kReceivers = 4;
  struct Message {
    int sender;
    int index;
  };
  Broadcast<Message> channel(kSenders * kPerSender);  // room for all: nobody lags
  std::vector<BroadcastReceiver<Message>> receivers;
  receivers.reserve(kReceivers);
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(channel.subscribe());

  // Sized before the threads start, so no element moves later. Each reader writes only its own
  // element, and the checks read them after the joins, so no lock is needed.
  std::vector<std::vector<Message>> seen(kReceivers);
  std::vector<std::thread> readers;
  readers.reserve(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        // The timeout bounds a hang: if no value comes for 5 s the status is kEmpty, and the
        // assertion below fails and ends this reader.
        auto got = receivers[r].recv_for(5s);
        if (got.status == ReceiveStatus::kClosed) return;
        ASSERT_EQ(got.status, ReceiveStatus::kValue);
        seen[r].push_back(*got);
      }
    });
  }
  {
    std::vector<std::thread> writers;
    writers.reserve(kSenders);
    for (int s = 0; s < kSenders; ++s) {
      // The captured copy is a sender in its own right; once the writers are joined, `channel` is
      // the only one left.
      writers.emplace_back([copy = channel, s] {
        for (int i = 0; i < kPerSender; ++i) copy.send(Message{s, i});
      });
    }
    for (auto& w : writers) w.join();
  }
  // Must come before the readers are joined, since they return only on kClosed; values still
  // queued are read first.
  channel = Broadcast<Message>(1);  // the last sender of the first channel goes: it closes
  for (auto& r : readers) r.join();

  for (int r = 0; r < kReceivers; ++r) {
    ASSERT_EQ(seen[r].size(), static_cast<std::size_t>(kSenders * kPerSender)) << r;
    // The index due next from each sender. A new key starts at 0, so a lost, repeated or swapped
    // value shows as a mismatch.
    std::map<int, int> next;
    for (const auto& m : seen[r]) EXPECT_EQ(m.index, next[m.sender]++) << "receiver " << r;
    // All receivers see one and the same interleaving.
    for (std::size_t i = 0; i < seen[r].size(); ++i) {
      EXPECT_EQ(seen[r][i].sender, seen[0][i].sender);
      EXPECT_EQ(seen[r][i].index, seen[0][i].index);
    }
  }
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedAndGoesOnWithTheOldestKept) {
  Broadcast<int> channel(4);
  auto slow = channel.subscribe();
  // With room for four, 0 to 5 are pushed out and 6 to 9 stay. A send that pushes out an unread
  // value still returns true.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(channel.send(i));
  auto late = channel.subscribe();

  // This call reports the gap instead of a value and moves the receiver past it, so the next one
  // gives 6.
  auto lagged = slow.try_recv();
  EXPECT_EQ(lagged.status, ReceiveStatus::kLagged);
  EXPECT_EQ(lagged.missed, 6u);
  EXPECT_FALSE(lagged.has_value());
  for (int expected = 6; expected < 10; ++expected) {
    auto got = slow.try_recv();
    ASSERT_EQ(got.status, ReceiveStatus::kValue);
    EXPECT_EQ(*got, expected);
  }
  EXPECT_EQ(slow.try_recv().status, ReceiveStatus::kEmpty);
  EXPECT_EQ(late.try_recv().status, ReceiveStatus::kEmpty) << "a new receiver starts now";

  channel.send(10);
  EXPECT_EQ(*slow.try_recv(), 10);
  EXPECT_EQ(*late.try_recv(), 10);
}

TEST(Broadcast, WithoutReceiversValuesAreDropped) {
  Broadcast<int> channel(4);
  EXPECT_FALSE(channel.send(1));
  // Held in an optional so that reset() can end the receiver while the channel lives on.
  std::optional<BroadcastReceiver<int>> rx(channel.subscribe());
  EXPECT_EQ(channel.receiver_count(), 1u);
  EXPECT_TRUE(channel.send(2));
  rx.reset();
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_FALSE(channel.send(3));
  // The 2 sent to the former receiver was never read, yet a later subscriber does not get it.
  auto again = channel.subscribe();
  EXPECT_EQ(again.try_recv().status, ReceiveStatus::kEmpty);
}

TEST(Broadcast, ClosingLetsReceiversDrainThenSaysClosed) {
  std::optional<Broadcast<int>> channel(std::in_place, 8);
  auto rx = channel->subscribe();
  auto copy = *channel;
  channel->send(1);
  channel.reset();
  EXPECT_EQ(*rx.try_recv(), 1) << "one copy is gone, the channel is open";
  copy.send(2);
  { auto last = std::move(copy); }
  // The moved-from `copy` is still in scope, but it no longer counts as a sender: the channel
  // closed when `last` went. The 2 was sent before that and is still handed out.
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().status, ReceiveStatus::kClosed);
  EXPECT_EQ(rx.recv_for(1s).status, ReceiveStatus::kClosed) << "no wait once closed";
}

// Here the sender object is still alive: close() alone ends the channel, and send then returns
// false although a receiver exists.
TEST(Broadcast, ExplicitCloseDropsLaterSends) {
  Broadcast<int> channel(8);
  auto rx = channel.subscribe();
  channel.close();
  EXPECT_FALSE(channel.send(1));
  EXPECT_EQ(rx.try_recv().status, ReceiveStatus::kClosed);
}

TEST(Broadcast, RecvForWaitsForASendOnAnotherThreadOrTimesOut) {
  Broadcast<int> channel(8);
  auto rx = channel.subscribe();
  // An open channel that stays silent gives kEmpty at the timeout, which keeps it apart from a
  // closed one.
  EXPECT_EQ(rx.recv_for(10ms).status, ReceiveStatus::kEmpty);
  std::thread sender([channel] {
    std::this_thread::sleep_for(20ms);
    channel.send(5);
  });
  // The 10 s are only a ceiling; the send after some 20 ms ends the wait.
  auto got = rx.recv_for(10s);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);
}

TEST(Broadcast, ReadinessCallbackRunsOnceOnTheNextSendOrClose) {
  Broadcast<int> channel(8);
  auto rx = channel.subscribe();
  std::atomic<int> calls = 0;
  // False means nothing is waiting, so the callback is kept. The first send uses it up, and the
  // second leaves the count at 1.
  EXPECT_FALSE(rx.notify_when_ready([&] { ++calls; }));
  channel.send(1);
  channel.send(2);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rx.notify_when_ready([&] { ++calls; })) << "ready now: no callback kept";
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  // Both values have been read, so a callback is kept again, and close() brings the count to 2.
  EXPECT_FALSE(rx.notify_when_ready([&] { ++calls; }));
  channel.close();
  EXPECT_EQ(calls, 2);
  // A closed channel counts as ready, so a receiver is not left waiting for a call that cannot
  // come.
  EXPECT_TRUE(rx.notify_when_ready([&] { ++calls; }));
}

}  // namespace
}  // namespace orvel::base
