// Runs coroutines to completion on a private io_context, and builds small registries.
#pragma once

#include <nlohmann/json.hpp>

#include <asio.hpp>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/registry.h"

namespace orvel::kernel::testing_support {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

inline OpHandler unary(std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json)> fn) {
  return OpHandler{std::make_shared<const UnaryFn>(std::move(fn))};
}

inline OpHandler streaming(StreamFn fn) { return OpHandler{std::make_shared<const StreamFn>(std::move(fn))}; }

}  // namespace orvel::kernel::testing_support
