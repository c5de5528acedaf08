// Builds small registries and gives the kernel's hosts a real encrypted database in a
// temporary folder; coroutines run through orvel/testing/coroutine.h.
#pragma once

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
// The parts of Asio the kernel's tests use: the whole of it costs their batch 2-3 s more.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error_code.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/db.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::contract::error {
// Failed expectations print an operation error by its code number and message.
inline void PrintTo(const ApiError& error, std::ostream* os) {
  *os << "ApiError(" << static_cast<int>(error.code) << ", \"" << error.message << "\")";
}
}  // namespace orvel::contract::error

namespace orvel::kernel::testing_support {

using orvel::testing::run;
using orvel::testing::run_until;
using orvel::testing::spawn_on;

// For ErrorIs: an operation error with this code and message. A plain Matcher, not gmock's
// AllOf type: that one cannot be moved, so ErrorIs would copy it.
using ::orvel::testing::ApiErrorIs;

inline OpHandler unary(std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json)> fn) {
  return OpHandler{std::make_shared<const UnaryFn>(std::move(fn))};
}

inline OpHandler streaming(StreamFn fn) {
  return OpHandler{std::make_shared<const StreamFn>(std::move(fn))};
}

inline store::DbOptions db_options(const std::filesystem::path& path) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  store::DbOptions options(path, store::DbKey(bytes));
  options.vector = false;
  options.readers = 1;
  return options;
}

// A kernel over a fresh database: its hosts, a manual clock and an io_context to run on.
struct KernelFixture : ::testing::Test {
  static constexpr TimeMs kStart = 1'700'000'000'000;

  orvel::testing::TempDir dir;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  EventBus bus;
  std::optional<store::Db> db;
  Kernel kernel;
  CancelToken shutdown;
  std::vector<TaskHandle> tasks;

  void SetUp() override { open(); }
  void TearDown() override { stop(); }

  void open() {
    auto opened = store::Db::open(db_options(dir.path() / "orvel.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db.emplace(std::move(*opened));
    kernel = Kernel::sqlite(*db, clock, bus, io.get_executor());
  }

  Ctx ctx() const { return kernel.provide(Ctx::builder().clock(clock).bus(bus)).build(); }

  void start() { tasks = kernel.start(io.get_executor(), ctx(), shutdown); }

  // Cancels the shutdown token and runs until every started task has ended.
  void stop() {
    shutdown.cancel();
    bool ended = run_until(io, [&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.finished(); });
    });
    EXPECT_TRUE(ended) << "kernel tasks did not end";
    tasks.clear();
  }

  // Runs `fn(WriteTx&) -> std::expected<T, ApiError>` as one kernel write transaction.
  // Works whether or not the kernel's tasks run beside it.
  template <class T, class F>
  std::expected<T, ApiError> tx(F fn) {
    return drive(kstore::write<T>(*kernel.db, std::move(fn)));
  }

  // Lets every loop finish what it can do now: runs ready handlers, then waits for a write
  // queued behind whatever the loops sent to the single writer, a few rounds over. For
  // checks that something does not happen, without waiting on the wall clock.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      io.restart();
      while (io.poll() > 0) {
      }
      (void)tx<void>([](store::WriteTx&) { return std::expected<void, ApiError>(); });
    }
  }

  template <class T>
  T drive(asio::awaitable<T> task) {
    auto outcome = spawn_on(io, std::move(task));
    EXPECT_TRUE(run_until(io, [&] { return outcome->done; }));
    return outcome->get();
  }
};

}  // namespace orvel::kernel::testing_support
