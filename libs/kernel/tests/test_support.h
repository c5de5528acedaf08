// Runs coroutines to completion on a private io_context, and builds small registries.
#pragma once

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <asio.hpp>

#include <ostream>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/registry.h"

namespace orvel::contract::error {
// Failed expectations print an operation error by its code number and message.
inline void PrintTo(const ApiError& error, std::ostream* os) {
  *os << "ApiError(" << static_cast<int>(error.code) << ", \"" << error.message << "\")";
}
}  // namespace orvel::contract::error

namespace orvel::kernel::testing_support {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// For ErrorIs: an operation error with this code and message.
inline auto ApiErrorIs(ErrorCode code, std::string message) {
  return ::testing::AllOf(::testing::Field(&ApiError::code, code),
                          ::testing::Field(&ApiError::message, std::move(message)));
}

inline OpHandler unary(std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json)> fn) {
  return OpHandler{std::make_shared<const UnaryFn>(std::move(fn))};
}

inline OpHandler streaming(StreamFn fn) {
  return OpHandler{std::make_shared<const StreamFn>(std::move(fn))};
}

}  // namespace orvel::kernel::testing_support
