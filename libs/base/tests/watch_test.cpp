// The watched value: only changes move the version and wake watchers, a watcher on another
// thread sees the last value, and a readiness callback runs once per change.
#include "orvel/base/watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, PublishingAnEqualValueChangesNothing) {
  Watch<std::optional<int>> channel;
  auto rx = channel.subscribe();
  EXPECT_FALSE(channel.publish(std::nullopt));
  EXPECT_EQ(channel.version(), 0u);
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(channel.publish(3));
  EXPECT_FALSE(channel.publish(3));
  EXPECT_EQ(channel.version(), 1u);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.changed_for(1ms));

  EXPECT_TRUE(channel.publish(std::nullopt));
  EXPECT_EQ(rx.borrow(), std::nullopt);
}

TEST(Watch, AWatcherOnAnotherThreadSeesTheLatestValue) {
  Watch<int> channel(0);
  auto rx = channel.subscribe();
  std::thread publisher([&] {
    for (int i = 1; i <= 100; ++i) channel.publish(i);
  });
  int last = 0;
  while (last != 100) {
    ASSERT_TRUE(rx.changed_for(5s));
    const int now = rx.borrow();
    EXPECT_GE(now, last);
    last = now;
  }
  publisher.join();
}

TEST(Watch, AReadinessCallbackRunsOnceForTheNextChange) {
  Watch<int> channel(0);
  auto rx = channel.subscribe();
  int woken = 0;
  EXPECT_FALSE(rx.notify_when_changed([&] { ++woken; }));
  channel.publish(0);  // equal: no wake
  EXPECT_EQ(woken, 0);
  channel.publish(1);
  channel.publish(2);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(rx.notify_when_changed([&] { ++woken; }));  // a change is waiting
}

}  // namespace
}  // namespace orvel::base
