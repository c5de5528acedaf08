// SqlKernelStore: the kernel's row store over the store's SQL connection. Stateless; every
// call prepares its statement anew on the transaction's connection.
//
//   auto rows = std::make_shared<SqlKernelStore>();
//   auto id = rows->job_put(tx, kstore::JobRow{.kind = JobKind::kEmbed, ...});
#pragma once

#include "orvel/kernel/kstore.h"

namespace orvel::kernel {

class SqlKernelStore final : public KernelRows {
 public:
  Result<std::optional<kstore::JobRow>> job_get(store::WriteTx& tx, JobKind kind,
                                                std::string_view subject_key) override;
  Result<std::optional<kstore::JobRow>> job_get_by_id(store::WriteTx& tx, std::int64_t id) override;
  Result<std::int64_t> job_put(store::WriteTx& tx, kstore::JobRow row) override;
  Result<void> job_delete(store::WriteTx& tx, std::int64_t id) override;
  Result<std::vector<kstore::JobRow>> job_leasable(store::WriteTx& tx, TimeMs now,
                                                   std::span<const JobKind> kinds,
                                                   std::uint8_t min_priority,
                                                   std::size_t limit) override;
  Result<std::optional<TimeMs>> job_next_due(store::WriteTx& tx, std::span<const JobKind> kinds,
                                             std::uint8_t min_priority) override;
  Result<std::vector<kstore::JobRow>> job_list(store::WriteTx& tx) override;
  Result<std::optional<kstore::DueRow>> due_get(store::WriteTx& tx, DueKind kind,
                                                std::string_view target) override;
  Result<void> due_put(store::WriteTx& tx, kstore::DueRow row) override;
  Result<void> due_delete(store::WriteTx& tx, DueKind kind, std::string_view target) override;
  Result<std::vector<kstore::DueRow>> due_ready(store::WriteTx& tx, TimeMs now,
                                                std::span<const DueKind> kinds,
                                                std::uint64_t limit) override;
  Result<std::optional<TimeMs>> due_next(store::WriteTx& tx,
                                         std::span<const DueKind> kinds) override;
  Result<void> approval_insert(store::WriteTx& tx, ApprovalRow row) override;
  Result<std::optional<ApprovalRow>> approval_get(store::WriteTx& tx,
                                                  const ApprovalId& id) override;
  Result<void> approval_put(store::WriteTx& tx, ApprovalRow row) override;
  Result<std::vector<ApprovalRow>> approval_list(store::WriteTx& tx, bool pending_only) override;
  Result<void> erase_account(store::WriteTx& tx, AccountId account) override;
};

namespace kstore {

// Removes every job of the subject whatever its kind, except one running right now;
// returns the number of rows deleted. The retention pass calls it when it forgets mail.
[[nodiscard]] std::expected<std::int64_t, ApiError> job_forget_subject(
    store::WriteTx& tx, std::string_view subject_key);
// As job_forget_subject for the subjects `prefix` + each id ("msg:" and message ids), in one
// statement.
[[nodiscard]] std::expected<std::int64_t, ApiError> job_forget_subjects(
    store::WriteTx& tx, std::string_view prefix, std::span<const std::int64_t> ids);

}  // namespace kstore
}  // namespace orvel::kernel
