// Provider calls of the calendar and contacts steps, which run on threads of their own and
// block: each call runs to its end on a context of its own on the calling thread, and the
// stop of the loop step that runs there ends it early.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <utility>

#include "orvel/kernel/errors.h"
#include "run_here.h"

namespace orvel::sync::calendar {

template <class T>
std::expected<T, kernel::PError> finish_call(
    asio::awaitable<std::expected<T, kernel::PError>> call) {
  auto out = run_here(std::move(call));
  if (!out) return std::unexpected(kernel::PError::transient("provider call failed"));
  return std::move(*out);
}

}  // namespace orvel::sync::calendar
