// The account as the operations show it, the account-scoped settings an update changes,
// the colour reader of updates, and the accounts a caller may see.
//
//   ops::Account dto = accounts::to_dto(row);
//   ORVEL_TRY(auto hue, accounts::color_hue(" #0af "));        // VALIDATION_FAILED on bad text
//   auto patch = accounts::settings_patch_of(update, hue);    // none when nothing to write
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/caller.h"
#include "orvel/sync/ops_records.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::engine {
class SyncEngine;
}  // namespace orvel::sync::engine

namespace orvel::sync::accounts {

// The stored account row as the contract's Account, without "oauthClient".
[[nodiscard]] ops::Account to_dto(const AccountRow& row);

// The hue (0-359) of a colour text: a hue with an optional "hue:" before it, "#rgb" or
// "#rrggbb" (greys refused), or "oklch(L C H)".
[[nodiscard]] std::expected<std::int64_t, ApiError> color_hue(std::string_view text);

// The account-scoped settings patch of an update, given the hue of a set colour; none when
// the update touches no such setting.
[[nodiscard]] std::optional<SettingsPatchInput> settings_patch_of(
    const ops::AccountUpdateInput& update, std::optional<std::int64_t> hue);

// The account rows the caller may see, by (ord, id).
[[nodiscard]] Result<std::vector<AccountRow>> visible_accounts(engine::SyncEngine& engine,
                                                               const kernel::Caller& caller);

// Renders a stored body again on `blocking` (the pool for blocking work), never reporting
// to a caller: a failure is logged as "deferred body re-render failed".
void defer_rerender(std::shared_ptr<engine::SyncEngine> engine, MessageId message,
                    const asio::any_io_executor& blocking);

}  // namespace orvel::sync::accounts
