// The journal of account erasures (table erase_job): the row that lets an interrupted
// erase carry on from its last recorded step. The runtime's erase is its only writer.
//
//   auto job = db.write([&](WriteTx& tx) { return erase::start_job(tx, account, inventory); });
//   db.write([&](WriteTx& tx) { return erase::set_step(tx, job->id, erase::Step::kRowsDeleted); });
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::erase {

// In order; the table stores the first four, kDone is a job whose row is gone.
enum class Step : std::uint8_t { kStopping, kRowsDeleted, kSecretsDeleted, kFilesDeleted, kDone };

std::string_view step_text(Step step);
// Exact text only; anything else is no step.
std::optional<Step> parse_step(std::string_view text);

struct JobRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string address;
  Step step = Step::kStopping;
  std::string inventory_json;
  friend bool operator==(const JobRow&, const JobRow&) = default;
};

struct PendingErasures {
  std::vector<JobRow> jobs;  // every readable erase_job row, by id
  // Accounts marked 'removing' that no erase_job row names.
  std::vector<std::int64_t> accounts_without_job;
};

// The account's latest job; none when it has none or its step text is unknown.
[[nodiscard]] std::expected<std::optional<JobRow>, store::StoreError> job_for(
    const store::Connection& conn, std::int64_t account_id);
// The account's existing job, or a new one at 'stopping' with the account marked
// 'removing'; none when the account has no row.
[[nodiscard]] std::expected<std::optional<JobRow>, store::StoreError> start_job(
    store::WriteTx& tx, std::int64_t account_id, std::string_view inventory_json);
[[nodiscard]] std::expected<void, store::StoreError> set_step(store::WriteTx& tx,
                                                              std::int64_t job_id, Step step);
[[nodiscard]] std::expected<void, store::StoreError> delete_job(store::WriteTx& tx,
                                                                std::int64_t job_id);
// Both lists in one snapshot (run inside one read job).
[[nodiscard]] std::expected<PendingErasures, store::StoreError> pending_jobs(
    const store::Connection& conn);

}  // namespace orvel::runtime::erase
