// The account settings write: names, sync depth, default identity, context group, order,
// and the account-scoped settings (colour, AI and notification flags and kinds).
#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/sync/account_write.h"

namespace orvel::sync::engine {
namespace {

constexpr std::int64_t kSecondsPerMonth = 30 * 86'400;

SyncError validation(std::string_view message) {
  return SyncError::api(ApiError(ErrorCode::kValidationFailed, std::string(message)));
}

template <class T>
void apply_patch(std::optional<T>& field, const Patch<T>& patch) {
  if (patch.is_set()) field = patch.value;
  if (patch.is_clear()) field.reset();
}

// A flag of the settings patch: clear turns it back on.
void apply_flag(bool& field, const Patch<bool>& patch) {
  if (patch.is_set()) field = patch.value;
  if (patch.is_clear()) field = true;
}

bool widened(std::uint32_t before, std::optional<std::uint32_t> after) {
  return !after || *after > before;
}

// The first moment of a window of `months`, in whole seconds, never before the epoch.
Ts window_start(Ts now, std::uint32_t months) {
  const std::int64_t start = now / 1000 - static_cast<std::int64_t>(months) * kSecondsPerMonth;
  return std::max<std::int64_t>(start, 0) * 1000;
}

Result<void> check_identity(SyncTx& tx, AccountId account, IdentityId identity) {
  ORVEL_TRY(const auto identities, tx.identities(account));
  const bool owned = std::any_of(identities.begin(), identities.end(),
                                 [&](const IdentityRow& row) { return row.id == identity; });
  if (!owned) return std::unexpected(validation("identity does not belong to the account"));
  return {};
}

// The group must exist and belong to no account hidden from the caller.
Result<void> check_group(SyncTx& tx, AccountId account, ContextGroupId group,
                         const AccountFilter& visible) {
  ORVEL_TRY(const auto groups, tx.context_groups());
  const bool exists = std::any_of(groups.begin(), groups.end(),
                                  [&](const ContextGroupRow& row) { return row.id == group; });
  if (!exists) return std::unexpected(validation("unknown context group"));
  ORVEL_TRY(const auto accounts, tx.accounts());
  const bool hidden = std::any_of(accounts.begin(), accounts.end(), [&](const AccountRow& row) {
    return row.id != account && row.context_group_id == group && !visible(row.id);
  });
  if (hidden) return std::unexpected(validation("unknown context group"));
  return {};
}

// A wider window sends a synced account back to list the older mail; what arrives from
// the old window's start on is no backfill.
Result<void> reopen_listing(SyncTx& tx, AccountId account, std::uint32_t old_months, Ts now) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor || cursor->phase == SyncPhase::kProfile) return {};
  const Ts start = window_start(now, old_months);
  auto& floor = cursor->arrival_floor.at;
  if (!floor || *floor <= start) floor = start;
  if (cursor->phase != SyncPhase::kReconcile) {
    cursor->phase = SyncPhase::kIds;
    cursor->ids_role = 0;
    cursor->ids_page_token.reset();
  }
  ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  tx.changed(Topic::kSync, account);
  return {};
}

// Without a caller, or without a settings service behind the store, the values go onto
// the record directly.
void copy_settings(AccountRow& row, const AccountSettingsPatch& patch) {
  if (patch.color_hue) row.color_hue = *patch.color_hue;
  apply_flag(row.ai_enabled, patch.ai_enabled);
  apply_flag(row.notifications_enabled, patch.notifications_enabled);
  if (patch.notification_kinds.is_set()) row.notification_kinds = patch.notification_kinds.value;
  if (patch.notification_kinds.is_clear()) row.notification_kinds.clear();
}

}  // namespace

Result<AccountRow> write_account_settings(SyncTx& tx, const AccountSettingsPatch& patch,
                                          const AccountFilter& visible) {
  const AccountId id = patch.account;
  if (!visible(id)) return std::unexpected(SyncError::not_found());
  ORVEL_TRY(auto found, tx.account(id));
  if (!found) return std::unexpected(SyncError::not_found());
  AccountRow row = std::move(*found);
  const auto old_depth = row.sync_depth_months;

  apply_patch(row.display_name, patch.display_name);
  apply_patch(row.sender_name, patch.sender_name);
  apply_patch(row.sync_depth_months, patch.sync_depth_months);
  if (patch.default_identity.is_set()) {
    ORVEL_TRY_VOID(check_identity(tx, id, patch.default_identity.value));
  }
  apply_patch(row.default_identity_id, patch.default_identity);
  if (patch.context_group) {
    ORVEL_TRY_VOID(check_group(tx, id, *patch.context_group, visible));
    row.context_group_id = *patch.context_group;
  }
  if (patch.ord) row.ord = *patch.ord;
  if (old_depth && widened(*old_depth, row.sync_depth_months)) {
    ORVEL_TRY_VOID(reopen_listing(tx, id, *old_depth, patch.now));
  }
  ORVEL_TRY_VOID(tx.put_account(row));

  if (patch.settings) {
    bool applied = false;
    if (patch.caller) {
      ORVEL_TRY(applied, tx.settings_patch(*patch.caller, *patch.settings));
    }
    if (!applied) {
      copy_settings(row, patch);
      ORVEL_TRY_VOID(tx.put_account(row));
    }
  }
  tx.changed(Topic::kAccount, id);
  ORVEL_TRY(auto stored, tx.account(id));
  if (!stored) return std::unexpected(SyncError::not_found());
  return std::move(*stored);
}

}  // namespace orvel::sync::engine
