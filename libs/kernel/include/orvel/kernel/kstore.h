// The kernel's stored rows: AI jobs (ai_job), due timers (scheduled_job) and approvals
// (approval), their kinds and text forms, the row store interface KernelRows that is the
// only code touching these tables, and KernelDb, the kernel's one way to the store's
// writer thread. Every row operation runs inside one open write transaction.
//
//   kstore::job_kind_from("classify");        // JobKind::kClassify
//   auto reading = kstore::write<std::optional<JobRow>>(db, [&](store::WriteTx& tx) {
//     return rows.job_get(tx, JobKind::kClassify, "thread:9");
//   });
//   auto lease = co_await std::move(reading);   // temporaries stay out of co_await
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/kernel/approval.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/hex_digest.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

// Kind of an AI job (column kind of ai_job), in enumeration order.
enum class JobKind : std::uint8_t {
  kClassify,
  kReclassify,
  kDraftReply,
  kFactRefresh,
  kStyleProfile,
  kKnowledge,
  kContactEnrich,
  kWorkflow,
  kEmbed,
  kAutoTrack,
};
inline constexpr std::size_t kJobKindCount = 10;

// Kind of a one-shot timer (column kind of scheduled_job), in enumeration order.
enum class DueKind : std::uint8_t {
  kSnoozeEnd,
  kTrackExpire,
  kOtpAutoArchive,
  kDigestBuild,
  kOutboxDispatch,
  kSendVerify,
  kTodoReminder,
  kDraftRemoteDelete,
  kFlowDaily,
};
inline constexpr std::size_t kDueKindCount = 9;

std::string_view to_text(JobKind kind);
std::string_view to_text(DueKind kind);

namespace kstore {

// The kind whose text equals `text` exactly (case-sensitive), or none.
std::optional<JobKind> job_kind_from(std::string_view text);
std::optional<DueKind> due_kind_from(std::string_view text);

// Each kind's text between single quotes, in the list's order; used to build the kind
// filter of timer statements (the names hold no quotes, so nothing is escaped).
std::vector<std::string> kind_list_literals(std::span<const DueKind> kinds);

}  // namespace kstore

enum class JobRowState : std::uint8_t { kQueued, kRunning, kFailed };

namespace kstore {

// One row of ai_job; id 0 stands for a row not stored yet.
struct JobRow {
  std::int64_t id = 0;
  JobKind kind = JobKind::kClassify;
  std::string subject_key;
  std::optional<AccountId> account_id;
  std::uint8_t priority = 0;  // 0 to 3, higher runs first
  std::int64_t input_version = 0;
  JobRowState state = JobRowState::kQueued;
  std::optional<TimeMs> lease_until;
  std::uint32_t attempts = 0;
  TimeMs next_at = 0;
  TimeMs created_at = 0;
  friend bool operator==(const JobRow&, const JobRow&) = default;
};

// One row of scheduled_job.
struct DueRow {
  DueKind kind = DueKind::kSnoozeEnd;
  std::string target;
  TimeMs due_at = 0;
  std::int64_t generation = 0;
  bool claimed = false;
  std::optional<TimeMs> lease_until;
  friend bool operator==(const DueRow&, const DueRow&) = default;
};

}  // namespace kstore

// The kernel's row store. Failing statements are INTERNAL "kernel table access failed";
// rows that cannot be decoded (unknown kinds, bad approval ids, hashes or summaries) are
// left out of every result and never deleted here.
class KernelRows {
 public:
  template <class T>
  using Result = std::expected<T, ApiError>;

  virtual ~KernelRows() = default;

  virtual Result<std::optional<kstore::JobRow>> job_get(store::WriteTx& tx, JobKind kind,
                                                        std::string_view subject_key) = 0;
  virtual Result<std::optional<kstore::JobRow>> job_get_by_id(store::WriteTx& tx,
                                                              std::int64_t id) = 0;
  // Inserts when row.id is 0 (CONFLICT "ai_job insert failed" on any failure), else stores
  // every column by id, writing only those that differ from the stored row; returns the
  // row's id.
  virtual Result<std::int64_t> job_put(store::WriteTx& tx, kstore::JobRow row) = 0;
  virtual Result<void> job_delete(store::WriteTx& tx, std::int64_t id) = 0;
  // Queued rows due by `now` and running rows whose lease has passed, at or above the
  // minimum priority, by priority descending, next_at, id; then only `kinds`, at most `limit`.
  virtual Result<std::vector<kstore::JobRow>> job_leasable(store::WriteTx& tx, TimeMs now,
                                                           std::span<const JobKind> kinds,
                                                           std::uint8_t min_priority,
                                                           std::size_t limit) = 0;
  // The earliest moment a row of `kinds` at or above the minimum priority becomes leasable:
  // a queued row at its next_at, a running row just after its lease; none without such rows.
  virtual Result<std::optional<TimeMs>> job_next_due(store::WriteTx& tx,
                                                     std::span<const JobKind> kinds,
                                                     std::uint8_t min_priority) = 0;
  virtual Result<std::vector<kstore::JobRow>> job_list(store::WriteTx& tx) = 0;
  virtual Result<std::optional<kstore::DueRow>> due_get(store::WriteTx& tx, DueKind kind,
                                                        std::string_view target) = 0;
  // Upsert by (kind, target): an existing row takes the new due time, generation, state
  // and lease.
  virtual Result<void> due_put(store::WriteTx& tx, kstore::DueRow row) = 0;
  virtual Result<void> due_delete(store::WriteTx& tx, DueKind kind, std::string_view target) = 0;
  // Pending rows due by `now` and claimed rows whose lease has passed, of `kinds`, by due
  // time then target, at most `limit`.
  virtual Result<std::vector<kstore::DueRow>> due_ready(store::WriteTx& tx, TimeMs now,
                                                        std::span<const DueKind> kinds,
                                                        std::uint64_t limit) = 0;
  // The earliest moment a row of `kinds` becomes ready (a claimed row at its lease end).
  virtual Result<std::optional<TimeMs>> due_next(store::WriteTx& tx,
                                                 std::span<const DueKind> kinds) = 0;
  // Insert (CONFLICT "approval insert failed") and update by id (NOT_FOUND "approval not
  // found") record the topic approval with the id, and the row's account.
  virtual Result<void> approval_insert(store::WriteTx& tx, ApprovalRow row) = 0;
  virtual Result<std::optional<ApprovalRow>> approval_get(store::WriteTx& tx,
                                                          const ApprovalId& id) = 0;
  virtual Result<void> approval_put(store::WriteTx& tx, ApprovalRow row) = 0;
  // Newest first (created_at, then id, descending); only pending rows with the flag.
  virtual Result<std::vector<ApprovalRow>> approval_list(store::WriteTx& tx, bool pending_only) = 0;
  // Deletes the account's jobs and approvals; deleted approvals record the topic approval
  // with the id "*" and the account.
  virtual Result<void> erase_account(store::WriteTx& tx, AccountId account) = 0;
};

// The boxed result of a kernel transaction. Neither a bare std::any nor an aggregate over
// one: std::any is constructible from std::expected<std::any, E> itself, so that expected's
// converting constructor would have a constraint that depends on itself (clang rejects it).
struct TxValue {
  TxValue() = default;
  template <class T>
  static TxValue of(T boxed) {
    TxValue out;
    out.value = std::move(boxed);
    return out;
  }
  std::any value;
};
using TxResult = std::expected<TxValue, ApiError>;

// A closure run inside one write transaction, with its result boxed.
using KernelTxFn = std::move_only_function<TxResult(store::WriteTx&)>;

// The kernel's way to the writer thread: runs the closure as one foreground write job,
// committing only when it succeeds; store failures arrive as their ApiError.
class KernelDb {
 public:
  virtual ~KernelDb() = default;
  virtual asio::awaitable<TxResult> write_dyn(KernelTxFn fn) = 0;
};

namespace kstore {

// INTERNAL "transaction result type mismatch".
ApiError result_type_mismatch();

// Runs the boxed closure through `db` and unboxes its value as T; a boxed value of another
// type is result_type_mismatch().
template <class T>
asio::awaitable<std::expected<T, ApiError>> write_boxed(KernelDb& db, KernelTxFn fn) {
  using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // The awaitable is named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto pending = db.write_dyn(std::move(fn));
  auto boxed = co_await std::move(pending);
  if (!boxed) co_return std::unexpected(std::move(boxed.error()));
  auto* value = std::any_cast<Boxed>(&boxed->value);
  if (!value) co_return std::unexpected(result_type_mismatch());
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, ApiError>();
  } else {
    co_return std::move(*value);
  }
}

// Runs `fn(WriteTx&) -> std::expected<T, ApiError>` as one write transaction through `db`.
// The closure is boxed before any coroutine frame holds it.
template <class T, class F>
asio::awaitable<std::expected<T, ApiError>> write(KernelDb& db, F fn) {
  return write_boxed<T>(db,
                        KernelTxFn([fn = std::move(fn)](store::WriteTx& tx) mutable -> TxResult {
                          auto result = fn(tx);
                          if (!result) return std::unexpected(std::move(result.error()));
                          if constexpr (std::is_void_v<T>) {
                            return TxValue::of(std::monostate{});
                          } else {
                            return TxValue::of(std::move(*result));
                          }
                        }));
}

}  // namespace kstore
}  // namespace orvel::kernel
