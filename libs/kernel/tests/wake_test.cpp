// Wake-ups: a doorbell keeps one ring for a task that is not waiting yet; a wake signal rings
// the tickets taken before it, marks them woken (a timer or a stop ringing does not), and
// does not keep tickets their loop dropped.
#include "orvel/kernel/wake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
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

// A wait ended by its task's cancellation; the bell goes on working after it.
TEST(Doorbell, ACancelledWaitLeavesTheBellWorking) {
  struct Case {
    std::string name;
    bool second_waits_during_cancel;  // else the second wait starts after the ring
  };
  for (const Case& c : std::vector<Case>{{"ring kept for a later wait", false},
                                         {"ring wakes the wait queued behind", true}}) {
    asio::io_context io;
    Doorbell bell(io.get_executor());
    asio::cancellation_signal stop;
    std::optional<bool> first;
    asio::co_spawn(io, bell.wait(),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr, bool rang) { first = rang; }));
    std::shared_ptr<orvel::testing::Outcome<bool>> second;
    if (c.second_waits_during_cancel) second = orvel::testing::spawn_on(io, bell.wait());
    io.poll();
    stop.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(orvel::testing::run_until(io, [&] { return first.has_value(); })) << c.name;
    EXPECT_FALSE(*first) << c.name;
    bell.ring();
    if (!second) second = orvel::testing::spawn_on(io, bell.wait());
    ASSERT_TRUE(orvel::testing::run_until(io, [&] { return second->done; })) << c.name;
    EXPECT_TRUE(second->get()) << c.name;
  }
}

TEST(Doorbell, AWaitStillPendingEndsWhenTheBellGoes) {
  asio::io_context io;
  auto bell = std::make_unique<Doorbell>(io.get_executor());
  auto waiting = orvel::testing::spawn_on(io, bell->wait());
  io.poll();
  bell.reset();
  ASSERT_TRUE(orvel::testing::run_until(io, [&] { return waiting->done; }));
  EXPECT_FALSE(waiting->get());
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
