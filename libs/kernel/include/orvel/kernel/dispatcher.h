// Dispatcher: the single entry of every operation call. It finds the operation, authorises
// the caller, checks the account ids the input names, runs the handler with a fresh copy of
// the caller, enforces the approval rule of outbound operations, warns about slow queries,
// and makes keyed repeats of a command return the first result instead of running again.
//
//   Dispatcher dispatcher(std::move(registry), ctx, io.get_executor());
//   auto calling = dispatcher.call("thread.list", Caller::ui("main"), input);
//   auto out = co_await std::move(calling);   // temporaries stay out of co_await
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/base/expected.h"
#include "orvel/contract/operation.h"
#include "orvel/kernel/approval.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream_jobs.h"

namespace orvel::kernel {

class Dispatcher {
 public:
  static constexpr std::int64_t kIdempotencyWindowMs = 600'000;
  static constexpr std::size_t kIdempotencyEntries = 1023;
  static constexpr std::chrono::milliseconds kSlowQuery{1500};
  // Deeper inputs are refused before any recursive step reads them.
  static constexpr std::size_t kInputNesting = 128;

  // Takes the StreamJobs provided in the context, or makes its own on `executor`.
  Dispatcher(Registry registry, Ctx ctx, asio::any_io_executor executor);
  ~Dispatcher();

  const Registry& registry() const { return registry_; }
  const std::shared_ptr<StreamJobs>& jobs() const { return jobs_; }

  // Lookup, authorisation, the account check and the nesting budget.
  [[nodiscard]] std::expected<const OpEntry*, ApiError> entry(std::string_view op,
                                                              const Caller& caller,
                                                              const nlohmann::json& input) const;
  asio::awaitable<OpResult> call(std::string op, Caller caller, nlohmann::json input) const;
  asio::awaitable<OpResult> run_call(const OpEntry* entry, Caller caller,
                                     nlohmann::json input) const;
  asio::awaitable<OpResult> call_keyed(std::string op, Caller caller, nlohmann::json input,
                                       std::string key) const;

  // For in-process callers: encodes the input record and decodes the output record.
  template <class Out, class In, class J = nlohmann::json>
  asio::awaitable<std::expected<Out, ApiError>> call_typed(std::string op, Caller caller,
                                                           In input) const {
    auto encoded = contract::to_value(input);
    if (!encoded) co_return std::unexpected(input_encoding_failed());
    // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
    auto calling = call(std::move(op), std::move(caller), J(std::move(*encoded)));
    ORVEL_CO_TRY(auto out, co_await std::move(calling));
    co_return contract::decode_output<Out>(out);
  }

  [[nodiscard]] std::expected<JobId, ApiError> start_stream(const Caller& caller,
                                                            std::string_view op,
                                                            nlohmann::json input,
                                                            std::shared_ptr<StreamSink> sink) const;
  [[nodiscard]] std::expected<Attach, ApiError> attach_stream(
      const Caller& caller, const JobId& id, std::optional<std::uint64_t> last_seen,
      std::shared_ptr<StreamSink> sink) const;
  [[nodiscard]] std::expected<void, ApiError> cancel_stream(const Caller& caller,
                                                            const JobId& id) const;

  // The monotonic clock behind the slow-query warning (replaceable in tests).
  void set_monotonic(std::function<std::chrono::nanoseconds()> now);
  std::size_t idempotency_entries() const;

 private:
  struct Idempotency;
  static ApiError input_encoding_failed();
  [[nodiscard]] std::expected<void, ApiError> reauthorize(const Caller& caller,
                                                          const Job& job) const;

  Registry registry_;
  Ctx ctx_;
  asio::any_io_executor executor_;
  std::shared_ptr<StreamJobs> jobs_;
  std::function<std::chrono::nanoseconds()> monotonic_;
  std::unique_ptr<Idempotency> idem_;
};

// True when every account id the input names (numbers under "accountId"/"accountIds" at any
// depth) is among `allowed`.
bool accounts_allowed(const nlohmann::json& input, const std::vector<AccountId>& allowed);

// True when no array or object of the input lies more than `levels` deep (the outermost
// one is level 1). Decoding refuses deeper inputs anyway; checking first, without
// recursion, keeps every later step (digests, copies) away from hostile nesting.
bool nesting_within(const nlohmann::json& input, std::size_t levels);

}  // namespace orvel::kernel
