// Runs coroutines to completion in tests. The completion handler runs on the test's own
// io_context (asio::use_future would complete on asio's system threads, which can then drop
// the last handle of a store or client after main has returned).
//
//   asio::io_context io;
//   auto answer = orvel::testing::run(io, client.fetch(url));   // or run(task) on its own
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace orvel::testing {

// What a spawned task ended with, filled in on its io_context.
template <typename T>
struct Outcome {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  bool done = false;

  // The task's value; rethrows what it threw; throws when it has not finished.
  T get() {
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("task did not finish");
    if constexpr (!std::is_void_v<T>) {
      if (!value) throw std::runtime_error("task finished without a value");
      return std::move(*value);
    }
  }
};

template <typename T>
std::shared_ptr<Outcome<T>> spawn_on(asio::io_context& io, asio::awaitable<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [outcome](const std::exception_ptr& e) {
      outcome->error = e;
      outcome->done = true;
    });
  } else {
    asio::co_spawn(io, std::move(task), [outcome](const std::exception_ptr& e, T v) {
      outcome->error = e;
      if (!e) outcome->value.emplace(std::move(v));
      outcome->done = true;
    });
  }
  return outcome;
}

// Runs `io` until it has no work left and returns what `task` ended with.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto outcome = spawn_on(io, std::move(task));
  io.restart();
  io.run();
  return outcome->get();
}

// The same on an io_context of its own.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  return run(io, std::move(task));
}

// Drives `io` until `done()` holds; false when it does not within `limit`. Work that waits
// for a wake (time moved on a manual clock) must be woken by the test.
template <class Done>
bool run_until(asio::io_context& io, Done done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orvel::testing
