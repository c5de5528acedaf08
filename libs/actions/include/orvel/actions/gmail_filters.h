// Gmail block filters: one filter per blocked sender address in every Gmail mailbox where
// "block.gmailFilter" is on, created and deleted through remote jobs. The wish for (account,
// address) is the newest filter row; a block or unblock appends a row or cancels the
// opposite one still waiting, and journals the wished presence so undo can reverse it.
//
//   ORVEL_TRY_VOID(gmail_filters::plan_from_effects(tx, log, action, now));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/actions/result.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/effect_log.h"

namespace orvel::store {
class Connection;
}

namespace orvel::actions::gmail_filters {

inline constexpr std::string_view kEntity = "gmail_filter";

struct LastFilterJob {
  std::int64_t id = 0;
  bool create = false;
  std::string state;
};

// Reads the sender-policy block effects of the action and queues the filter changes.
[[nodiscard]] Result<void> plan_from_effects(const store::Connection& conn, kernel::EffectLog& log,
                                             std::string_view action_id, std::int64_t next_at);
[[nodiscard]] Result<std::optional<kernel::FieldEffect>> set_desired(
    const store::Connection& conn, std::int64_t account, std::string_view address, bool wanted,
    std::string_view action_id, std::int64_t next_at);
[[nodiscard]] Result<std::optional<kernel::FieldEffect>> revert(
    const store::Connection& conn, std::string_view key, const std::optional<std::string>& before,
    std::string_view action_id, std::int64_t next_at);
[[nodiscard]] std::optional<std::pair<std::int64_t, std::string>> parse_key(std::string_view key);
[[nodiscard]] Result<std::optional<LastFilterJob>> last_job(const store::Connection& conn,
                                                            std::int64_t account,
                                                            std::string_view address);
[[nodiscard]] Result<std::optional<std::string>> created_filter_id(const store::Connection& conn,
                                                                   std::int64_t job);
// The granted scopes allow changing Gmail settings.
[[nodiscard]] bool settings_scope(std::string_view granted);
// Interrupted filter rows are safe to run again.
[[nodiscard]] Result<void> recover(const store::Connection& conn);

}  // namespace orvel::actions::gmail_filters
