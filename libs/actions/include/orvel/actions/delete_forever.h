// Deleting spam for good: planning queues one job per mailbox and 1,000 messages of what is
// still in Spam; just before the provider call the runner checks again what is still Spam
// locally (and then at Gmail), and when the job is done only what the provider deleted is
// marked deleted here.
//
//   ORVEL_TRY_VOID(delete_forever::plan(tx, resolved, selection, action, now, log));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/result.h"
#include "orvel/actions/selection.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"

namespace orvel::actions::delete_forever {

using Pair = std::pair<std::string, std::int64_t>;  // provider id, local message id

inline constexpr std::size_t kJobSize = 1000;

[[nodiscard]] Result<void> plan(store::WriteTx& tx, ResolvedTarget& target, bool selection,
                                std::string_view action_id, std::int64_t next_at,
                                kernel::EffectLog& log);
[[nodiscard]] Result<bool> in_spam(const store::Connection& conn, std::int64_t message,
                                   std::int64_t spam_label);
[[nodiscard]] nlohmann::json payload_of(const std::vector<Pair>& pairs);
[[nodiscard]] std::vector<std::string> remote_ids(const nlohmann::json& payload);
[[nodiscard]] Result<std::vector<Pair>> still_spam(const store::Connection& conn,
                                                   const nlohmann::json& payload);
[[nodiscard]] Result<std::optional<std::string>> job_action(const store::Connection& conn,
                                                            std::int64_t job);
[[nodiscard]] Result<void> after_done(store::WriteTx& tx, std::int64_t account,
                                      const nlohmann::json& payload);

}  // namespace orvel::actions::delete_forever
