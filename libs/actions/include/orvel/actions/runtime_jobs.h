// The store reads that the runtime's start-up, shutdown and retention tasks make through the
// actions library: which accounts to start or stop, whether one-time upgrade steps are still
// to run (a copy of the database is taken first), and the largest message id.
//
//   auto ids = db.read([](const store::Connection& c) { return
//   runtime_jobs::startup_account_ids(c); });
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::actions::runtime_jobs {

template <class T>
using StoreResult = std::expected<T, store::StoreError>;

// Accounts not being removed, in the user's order.
[[nodiscard]] StoreResult<std::vector<std::int64_t>> startup_account_ids(
    const store::Connection& conn);
// Every account, those being removed included.
[[nodiscard]] StoreResult<std::vector<std::int64_t>> all_account_ids(const store::Connection& conn);
[[nodiscard]] StoreResult<std::vector<std::int64_t>> retention_account_ids(
    const store::Connection& conn);
// The meta keys of the one-time start-up steps, each written by its step once it ran.
inline constexpr std::array<std::string_view, 6> kCarryOverMarks = {
    "settings.aiFeaturesOff.r3",    "assist.emptyAiDraftsCleanup.r4",
    "triage.oneLinerGlanceable.v1", "people.relay_names_repaired",
    "people.sender_names_repaired", "sync.previewRepair.signature.v1"};
// Some one-time start-up step has not run yet on a database that holds an account.
[[nodiscard]] StoreResult<bool> carry_overs_pending(const store::Connection& conn);
// 0 when there is no message.
[[nodiscard]] StoreResult<std::int64_t> max_message_id(const store::Connection& conn);

}  // namespace orvel::actions::runtime_jobs
