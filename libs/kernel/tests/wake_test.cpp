// Wake-ups: a doorbell keeps one ring for a task that is not waiting yet; a wake signal rings
// the tickets taken before it, marks them woken (a timer or a stop ringing does not), and
// does not keep tickets their loop dropped.
#include "orvel/kernel/wake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "orvel/testing/coroutine.h"

namespace orvel::kernel {
namespace {

using namespace std::chrono_literals;

TEST(Doorbell, RingsBeforeTheWaitAreKeptAsOne) {
  asio::io_context io;
  Doorbell bell(io.get_executor());
  bell.ring();
  bell.ring();
  EXPECT_TRUE(orvel::testing::run(io, bell.wait()));
  // The second ring collapsed into the first: a further wait does not end by itself.
  auto waiting = orvel::testing::spawn_on(io, bell.wait());
  io.restart();
  io.poll();  // runs everything that is ready, without waiting
  EXPECT_FALSE(waiting->done);
  bell.ring();
  EXPECT_TRUE(orvel::testing::run_until(io, [&] { return waiting->done; }));
}

TEST(WakeSignal, ReachesTheTicketsTakenBeforeItAndMarksThemWoken) {
  asio::io_context io;
  WakeSignal signal;
  auto before = signal.subscribe(io.get_executor());
  auto rung_only = signal.subscribe(io.get_executor());
  rung_only->ring();  // a timer or a stop rings, it does not wake
  EXPECT_FALSE(rung_only->woken());
  signal.notify_all();
  auto after = signal.subscribe(io.get_executor());
  struct Case {
    std::string name;
    std::shared_ptr<WakeSignal::Ticket> ticket;
    bool woken;
  };
  for (const Case& c : std::vector<Case>{{"taken before", before, true},
                                         {"rung, then woken", rung_only, true},
                                         {"taken after", after, false}}) {
    EXPECT_EQ(c.ticket->woken(), c.woken) << c.name;
  }
  EXPECT_TRUE(orvel::testing::run(io, before->wait()));
}

TEST(WakeSignal, DroppedTicketsAreNotKept) {
  asio::io_context io;
  WakeSignal signal;
  std::vector<std::weak_ptr<WakeSignal::Ticket>> dropped;
  for (int i = 0; i < 3; ++i) dropped.push_back(signal.subscribe(io.get_executor()));
  for (const auto& ticket : dropped) EXPECT_TRUE(ticket.expired());
  auto kept = signal.subscribe(io.get_executor());
  signal.notify_all();
  EXPECT_TRUE(kept->woken());
}

TEST(WakeSignal, WaitEndsOnWakeTimeoutOrShutdown) {
  asio::io_context io;
  WakeSignal signal;
  CancelToken running;
  auto woken = signal.subscribe(io.get_executor());
  signal.notify_all();
  EXPECT_TRUE(orvel::testing::run(io, wait_for_wake(woken, running, 1h)));
  auto idle = signal.subscribe(io.get_executor());
  EXPECT_TRUE(orvel::testing::run(io, wait_for_wake(idle, running, 1ms)));
  EXPECT_FALSE(idle->woken());
  CancelToken shutdown;
  shutdown.cancel();
  EXPECT_FALSE(orvel::testing::run(io, wait_for_wake(idle, shutdown, 1h)));
}

}  // namespace
}  // namespace orvel::kernel
