// The engine's account writes: what one sync write transaction stores when a mailbox is
// connected or connected again, when the user changes an account's settings, and the
// bookkeeping of each account's sync health (failures, successes, cursor upgrades, the
// Sent scan widening, stubs given up on, the end of a contacts import and of a verifying
// listing). Each is a closure body over a SyncTx; the engine runs it through StoreAccess.
//
//   auto row = access.write([&](SyncTx& tx) {
//     return write_connect(tx, grant, normalize_address(grant.address), scopes, now);
//   });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/wire.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/caller.h"
#include "orvel/sync/address.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::engine {

template <class T>
using Patch = contract::wire::Patch<T>;

// What a successful sign-in hands over: the account id chosen before the write, the
// address the provider reported, the scope profile (read_only) and the write permission.
using Grant = kernel::ConnectedAccount;

// The hues accounts are coloured with, in the order new accounts take them; the same
// table, indexed by the number of accounts, when every hue is taken.
inline constexpr std::array<std::int64_t, 8> kAccountPalette = {255, 155, 20, 300,
                                                                345, 190, 65, 110};
inline constexpr std::uint32_t kNewAccountDepthMonths = 3;
inline constexpr std::size_t kMaxNameChars = 100;

// The scope string of a sign-in whose own scopes are not known.
[[nodiscard]] std::string_view default_scope_of(ScopeProfile profile);
[[nodiscard]] ScopeProfile profile_of(const Grant& grant);

using phases::AccountFilter;
using phases::fresh_cursor;

// Whether the caller may see an account: every account passes without an account list,
// otherwise only the listed ones.
[[nodiscard]] AccountFilter caller_filter(const kernel::Caller& caller);
[[nodiscard]] AccountFilter every_account();

// A display or sender name as the user typed it: keep and clear pass unchanged, a set
// value comes back trimmed (cleared when nothing is left). Control and line separator
// characters are refused with "invalid_name", more than 100 characters with "too_long",
// both as VALIDATION_FAILED "validation failed" with the field named.
[[nodiscard]] std::expected<Patch<std::string>, ApiError> validate_name(
    std::string_view field, const Patch<std::string>& value);

// The hue of a new account: the remembered one when no account uses it, else the first
// free palette hue, else the palette entry at (number of accounts) modulo 8.
[[nodiscard]] std::int64_t choose_hue(std::span<const AccountRow> existing,
                                      std::optional<std::int64_t> remembered);

// A connection as written: the account, and whether its address was connected already.
// The grant's id cannot tell: a sign-in may hand back the known account's own id.
struct Connected {
  AccountRow account;
  bool existing = false;
};

// A first connection: a new account with its context group and fresh cursor, or, when the
// address is already connected, that account with the new grant. CONFLICT "account id
// already in use" when another account holds the grant's id.
[[nodiscard]] Result<Connected> write_connection(SyncTx& tx, const Grant& grant,
                                                 std::string_view address, std::string_view scopes,
                                                 Ts now);
// The account of write_connection.
[[nodiscard]] Result<AccountRow> write_connect(SyncTx& tx, const Grant& grant,
                                               std::string_view address, std::string_view scopes,
                                               Ts now);
// A reconnection: the new grant on the account, status syncing, the failure streak of its
// cursor cleared. NotFound without the account; VALIDATION_FAILED when another mailbox
// signed in.
[[nodiscard]] Result<AccountRow> write_reconnect(SyncTx& tx, AccountId account,
                                                 std::string_view address, const Grant& grant,
                                                 std::string_view scopes);

// The user's change of an account's settings, names already validated.
struct AccountSettingsPatch {
  AccountId account{};
  Patch<std::string> display_name{};
  Patch<std::string> sender_name{};
  Patch<std::uint32_t> sync_depth_months{};  // clear: all time
  Patch<IdentityId> default_identity{};
  std::optional<ContextGroupId> context_group{};
  std::optional<std::int64_t> ord{};
  Patch<bool> ai_enabled{};
  Patch<bool> notifications_enabled{};
  Patch<std::vector<NotificationKind>> notification_kinds{};
  std::optional<std::int64_t> color_hue{};
  // The account-scoped settings the update touches, journaled on the caller's behalf.
  std::optional<SettingsPatchInput> settings{};
  std::optional<kernel::Caller> caller{};
  Ts now = 0;
};

// Applies the patch and gives the stored account. An account the caller may not see is
// NotFound, like a missing one.
[[nodiscard]] Result<AccountRow> write_account_settings(SyncTx& tx,
                                                        const AccountSettingsPatch& patch,
                                                        const AccountFilter& visible);

struct FailureRecord {
  std::string address;        // empty without the account
  std::int64_t failures = 0;  // the streak; 0 without a cursor
  friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};
// A failed pass: the streak grows when the failure counts; a failure that needs a new
// sign-in marks the account reauth_required, the third counted one in a row error.
[[nodiscard]] Result<FailureRecord> write_failure(SyncTx& tx, AccountId account, ErrorCode code,
                                                  bool counts, bool needs_sign_in);
// A successful pass: the streak ends; the status becomes ok (steady) or syncing unless the
// account is paused or being removed.
[[nodiscard]] Result<void> write_success(SyncTx& tx, AccountId account, Ts now, bool steady);
// Brings a cursor to engine version 2 (a cursor already past its first read re-checks the
// mailbox through reconcile); gives the version it had, 2 for a cursor it had to create.
[[nodiscard]] Result<std::int64_t> write_cursor_upgrade(SyncTx& tx, AccountId account);
// Opens a Sent scan limited to a start to all time; whether that reopened the scan.
[[nodiscard]] Result<bool> write_sent_widening(SyncTx& tx, AccountId account);
// Marks the given messages failed where they are still live stubs.
[[nodiscard]] Result<void> write_struck_stubs(SyncTx& tx, AccountId account,
                                              std::span<const std::string> remote_ids);
// The end of a contacts import; `listed` holds the remaining remote ids after a full
// listing (none after a partial one).
[[nodiscard]] Result<void> write_contacts_finish(SyncTx& tx, AccountId account,
                                                 const std::optional<std::set<std::string>>& listed,
                                                 Ts now);
// The end of a verifying listing: back to metadata, optionally at the given history id.
[[nodiscard]] Result<void> write_reconcile_finish(SyncTx& tx, AccountId account, Ts now,
                                                  std::optional<std::string> adopt_history_id);

}  // namespace orvel::sync::engine
