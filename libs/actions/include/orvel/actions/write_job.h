// One store write job around work that answers operation errors: the job commits when the
// work succeeds and rolls back, leaving nothing, when it fails.
//
//   auto result = actions::write_job(db, [&](store::WriteTx& tx) {
//     return service.apply(tx, caller, request);
//   });
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "orvel/contract/error.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"

namespace orvel::actions {

template <class F>
auto write_job(const store::Db& db, F&& work) -> std::invoke_result_t<F&, store::WriteTx&> {
  using R = std::invoke_result_t<F&, store::WriteTx&>;
  using T = typename R::value_type;
  std::optional<contract::error::ApiError> failed;
  std::optional<store::detail::Slot<T>> out;
  auto job = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    auto r = work(tx);
    if (!r) {
      failed = std::move(r.error());
      return std::unexpected(store::StoreError::invalid("action rolled back"));
    }
    if constexpr (std::is_void_v<T>) {
      out.emplace();
    } else {
      out.emplace(std::move(*r));
    }
    return {};
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!job) return std::unexpected(store::to_api_error(job.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*out);
  }
}

// One read job around work that answers operation errors.
template <class F>
auto read_job(const store::Db& db, F&& work) -> std::invoke_result_t<F&, const store::Connection&> {
  using R = std::invoke_result_t<F&, const store::Connection&>;
  std::optional<R> out;
  auto job = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
    out.emplace(work(conn));
    return {};
  });
  if (!job) return std::unexpected(store::to_api_error(job.error()));
  return std::move(*out);
}

}  // namespace orvel::actions
