// Provider calls of the calendar and contacts steps, which run on threads of their own and
// block: each call runs to its end on a context of its own on the calling thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include "orvel/kernel/errors.h"

namespace orvel::sync::calendar {

template <class T>
std::expected<T, kernel::PError> finish_call(
    asio::awaitable<std::expected<T, kernel::PError>> call) {
  asio::io_context io;
  std::optional<std::expected<T, kernel::PError>> out;
  asio::co_spawn(
      io, std::move(call), [&](std::exception_ptr error, std::expected<T, kernel::PError> result) {
        if (error) {
          out.emplace(std::unexpected(kernel::PError::transient("provider call failed")));
        } else {
          out.emplace(std::move(result));
        }
      });
  io.run();
  if (!out) return std::unexpected(kernel::PError::transient("provider call failed"));
  return std::move(*out);
}

}  // namespace orvel::sync::calendar
