// The label-intent flusher: one pass per account claims due label intents, writes them to
// Gmail in grouped calls and settles each call; delivered writes are confirmed by later
// synchronisation or, after waiting, by asking Gmail, resent once, and otherwise Gmail's
// state is accepted and the action marked partly failed. Every database step runs inside a
// write job the pass opens; no transaction is held across a provider call, and every
// settlement is conditioned on the version the write carried.
//
//   auto report = co_await flusher::tick_account(ctx, account);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/actions/batching.h"
#include "orvel/actions/result.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/sync_control.h"
#include "orvel/store/write_tx.h"

namespace orvel::actions::flusher {

inline constexpr std::size_t kClaimLimit = 5000;
inline constexpr std::string_view kResent = "fallback_resent";

struct TickReport {
  std::uint64_t requests = 0;
  std::uint64_t delivered = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t failed = 0;
  std::uint64_t retried = 0;
  bool paused = false;
  bool operator==(const TickReport&) const = default;
};

// A delivered write the confirmation step left for a check at the provider.
struct Delivered {
  std::string message_remote_id;
  std::optional<std::string> last_error;
  std::int64_t message_id = 0;
  std::int64_t label_id = 0;
  std::int64_t version = 0;
  bool desired = false;
  bool operator==(const Delivered&) const = default;
};

// How a failed batch settles; the numeric order is part of the type.
enum class FailKind : std::uint8_t {
  kRetry = 0,           // the write did not reach the provider
  kRetryUncertain = 1,  // it may have
  kGone = 2,            // the provider does not know the message
  kFailed = 3,          // refused for good
  kReadOnly = 4,        // refused for lack of rights
  kPaused = 5,          // held back until write access returns; no attempt counted
};

struct Claimed {
  TickReport report;
  std::vector<Delivered> delivered;
  std::vector<batching::DueIntent> due;
};

struct Checked {
  std::uint64_t confirmed = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t resent = 0;
};

// The account to tell sync about a refusal, when the port is there.
struct SyncNotice {
  std::int64_t account = 0;
  kernel::SyncControl* control = nullptr;
};

// ---- database steps, inside a write transaction the caller holds ----

[[nodiscard]] Result<std::vector<batching::DueIntent>> claim(store::WriteTx& tx,
                                                             std::int64_t account);
[[nodiscard]] Result<std::vector<Delivered>> confirm_pass(store::WriteTx& tx, std::int64_t account,
                                                          TickReport& report);
// The number of writes marked delivered.
[[nodiscard]] Result<std::uint64_t> complete_ok(store::WriteTx& tx, const batching::Batch& batch);
[[nodiscard]] Result<void> complete_err(store::WriteTx& tx, const batching::Batch& batch,
                                        FailKind kind, std::string_view code,
                                        std::set<std::string>& failed_actions,
                                        std::optional<SyncNotice> sync);
// Gmail's state wins: the wish goes and the provider is recorded as the field's writer.
[[nodiscard]] Result<void> accept_provider(store::WriteTx& tx, std::int64_t message,
                                           std::int64_t label);
[[nodiscard]] Result<void> touch_message(store::WriteTx& tx, std::int64_t message);
// Touches the messages of every key of the batch at once.
[[nodiscard]] Result<void> touch_batch(store::WriteTx& tx, const batching::Batch& batch);
[[nodiscard]] Result<void> mark_failed_actions(store::WriteTx& tx,
                                               const std::set<std::string>& actions,
                                               std::string_view code);
// Settles delivered writes against the labels Gmail shows (provider id -> label ids).
[[nodiscard]] Result<Checked> check_delivered(
    store::WriteTx& tx, const std::vector<Delivered>& delivered,
    const std::map<std::string, std::vector<std::string>>& shown);
// Claimed writes a pass could not settle go back to pending, flagged as possibly sent.
[[nodiscard]] Result<void> release(store::WriteTx& tx, const std::vector<batching::Batch>& left);

// Accounts with intents pending or delivered, ascending.
[[nodiscard]] Result<std::vector<std::int64_t>> accounts_with_intents(
    const store::Connection& conn);

// ---- the pass ----

void toast(const kernel::Ctx& ctx, std::string_view key);
[[nodiscard]] asio::awaitable<Result<TickReport>> tick_account(kernel::Ctx ctx,
                                                               std::int64_t account);

}  // namespace orvel::actions::flusher
