// The jobs Db hands its threads, apart from Db so that the machinery running them can name
// them without it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "orvel/store/connection.h"
#include "orvel/store/error.h"

namespace orvel::store {

class WriteTx;
class Writer;

namespace detail {
struct Inner;
using WriteBody = std::move_only_function<std::expected<void, StoreError>(WriteTx&)>;
using ReadBody = std::move_only_function<std::expected<void, StoreError>(const Connection&)>;
using ReplyFn = std::move_only_function<void(std::expected<void, StoreError>)>;
// By pointer: the writer is an incomplete type here.
using RawBody = std::move_only_function<std::expected<void, StoreError>(Writer*)>;
// Called on the writer thread after each committed write transaction with how long it held
// the writer (Db::watch_writes).
using WriteWatch = std::function<void(std::chrono::nanoseconds)>;
}  // namespace detail

}  // namespace orvel::store
