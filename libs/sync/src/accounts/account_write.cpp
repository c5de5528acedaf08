// Connecting and reconnecting accounts, the account name rule and the caller filter.
#include "orvel/sync/account_write.h"
#include "orvel/base/ascii.h"

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "text_util.h"

namespace orvel::sync::engine {
namespace {

constexpr std::string_view kModifyScope = "https://www.googleapis.com/auth/gmail.modify";
constexpr std::string_view kReadonlyScope = "https://www.googleapis.com/auth/gmail.readonly";

// Wraps a code and message as a SyncError, so that refusals made here travel the same Result path
// as store errors.
SyncError api(ErrorCode code, std::string_view message) {
  return SyncError::api(ApiError(code, std::string(message)));
}

// Control characters (C0, DEL, C1) and the line and paragraph separators; bytes that are
// no UTF-8 count as well, so that nothing undecodable reaches a stored name.
bool has_forbidden_char(std::string_view text) {
  // The header has no increment: pos moves by the decoded length, so each test sees a whole code
  // point and never the middle of one.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = base::decode_utf8(text, pos);
    if (!decoded) return true;
    const char32_t cp = decoded->cp;
    // A tab (0x09) is refused while a space (0x20) passes; 0x7F to 0x9F covers DEL together with
    // C1.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return true;
    pos += decoded->length;
  }
  return false;
}

// Counts code points by skipping continuation bytes. That is exact only for valid UTF-8, which
// validate_name ensures by running has_forbidden_char first.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The new grant on an existing account: scopes, profile, write permission, status syncing.
void apply_grant(AccountRow& row, std::string_view scopes) {
  // The granted scopes decide, whatever profile was asked for at sign-in.
  row.scope_profile = scope_profile_of(scopes);
  // Derived from the profile, so the two cannot disagree after a grant: any profile other than
  // kFull leaves the account unable to write.
  row.can_write = row.scope_profile == ScopeProfile::kFull;
  row.status = AccountStatus::kSyncing;
  row.status_code.reset();
  row.granted_scopes = std::string(scopes);
}

// Fills what the grant alone decides, plus the defaults. The context group, colour and order are
// left to write_connection, which needs the store and the other accounts to choose them.
AccountRow new_account(const Grant& grant, std::string_view address, std::string_view scopes,
                       Ts now) {
  AccountRow row;
  row.id = AccountId(grant.account);
  row.provider = "gmail";
  row.address = std::string(address);
  row.created_at = now;
  row.sync_depth_months = kNewAccountDepthMonths;
  row.ai_enabled = true;
  row.notifications_enabled = true;
  apply_grant(row, scopes);
  return row;
}

}  // namespace

// The counterpart of scope_profile_of for a grant that came without a scope string.
std::string_view default_scope_of(ScopeProfile profile) {
  return profile == ScopeProfile::kFull ? kModifyScope : kReadonlyScope;
}

ScopeProfile profile_of(const Grant& grant) {
  return grant.read_only ? ScopeProfile::kReadonly : ScopeProfile::kFull;
}

// No account list means an unrestricted caller, while an empty list means one who sees nothing.
// The list is copied into the filter, which can therefore outlive the caller object.
AccountFilter caller_filter(const kernel::Caller& caller) {
  if (!caller.accounts) return every_account();
  return [accounts = *caller.accounts](AccountId id) {
    return std::find(accounts.begin(), accounts.end(), id) != accounts.end();
  };
}

AccountFilter every_account() {
  return [](AccountId) { return true; };
}

// An unset or clear patch passes through unchanged. A set one comes back trimmed, becomes a clear
// when nothing but blanks is left, or is refused with a code tied to the given field.
std::expected<Patch<std::string>, ApiError> validate_name(std::string_view field,
                                                          const Patch<std::string>& value) {
  if (!value.is_set()) return value;
  const auto refuse = [&](std::string_view code) {
    return std::unexpected(ApiError::fields({{std::string(field), std::string(code)}}));
  };
  // Tested before trimming, so a control character at either end is refused rather than quietly
  // cut off.
  if (has_forbidden_char(value.value)) return refuse("invalid_name");
  const std::string_view trimmed = text::trim(value.value);
  if (trimmed.empty()) return Patch<std::string>::clear();
  // Measured in code points after trimming; a name of exactly kMaxNameChars is accepted.
  if (char_count(trimmed) > kMaxNameChars) return refuse("too_long");
  return Patch<std::string>::set(std::string(trimmed));
}

// Prefers the remembered hue if no account uses it, then the first free palette entry. Once all
// are taken, hues repeat by account count: with a palette of 8 and 10 accounts, 10 % 8 picks entry
// 2. The palette must not be empty.
std::int64_t choose_hue(std::span<const AccountRow> existing,
                        std::optional<std::int64_t> remembered) {
  const auto used = [&](std::int64_t hue) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const AccountRow& row) { return row.color_hue == hue; });
  };
  if (remembered && !used(*remembered)) return *remembered;
  for (std::int64_t hue : kAccountPalette) {
    if (!used(hue)) return hue;
  }
  return kAccountPalette[existing.size() % kAccountPalette.size()];
}

// The address must arrive normalised, as it is compared byte for byte with the stored ones. The
// flag in the result is true when the mailbox was already connected and false for a new account.
Result<Connected> write_connection(SyncTx& tx, const Grant& grant, std::string_view address,
                                   std::string_view scopes, Ts now) {
  ORVEL_TRY(const auto existing, tx.accounts());
  // Stored addresses are normalised when written; normalising one again could strip
  // brackets the first pass kept, and the mailbox would no longer match itself.
  const auto same = std::find_if(existing.begin(), existing.end(),
                                 [&](const AccountRow& row) { return row.address == address; });
  if (same != existing.end()) {
    // The mailbox is connected already: a reconnection in effect, keeping id, order,
    // colour and group.
    AccountRow row = *same;
    // Only the grant fields change. The row keeps its own id even if the grant carries another
    // one.
    apply_grant(row, scopes);
    ORVEL_TRY_VOID(tx.put_account(row));
    tx.changed(Topic::kAccount, row.id);
    return Connected{std::move(row), true};
  }
  // Reached only when no account has this address, so a row under the grant's id belongs to
  // another mailbox; going on would overwrite it.
  ORVEL_TRY(const auto taken, tx.account(AccountId(grant.account)));
  if (taken) return std::unexpected(api(ErrorCode::kConflict, "account id already in use"));

  AccountRow row = new_account(grant, address, scopes, now);
  ContextGroupRow group;
  group.name = std::string(address);
  // The group is stored before the account because the row needs the id the store assigns. Each
  // new account starts in a group of its own, named after its address.
  ORVEL_TRY(row.context_group_id, tx.put_context_group(group));
  ORVEL_TRY(const auto remembered, tx.remembered_hue(address));
  row.color_hue = choose_hue(existing, remembered);
  // With three accounts present the new one gets 3, which puts it last when the others are
  // numbered from 0.
  row.ord = static_cast<std::int64_t>(existing.size());
  ORVEL_TRY_VOID(tx.put_account(row));
  ORVEL_TRY_VOID(tx.put_cursor(fresh_cursor(row.id)));
  tx.changed(Topic::kAccount, row.id);
  return Connected{std::move(row), false};
}

// The same write for callers that do not need to know whether the mailbox was connected before.
Result<AccountRow> write_connect(SyncTx& tx, const Grant& grant, std::string_view address,
                                 std::string_view scopes, Ts now) {
  ORVEL_TRY(auto connection, write_connection(tx, grant, address, scopes, now));
  return std::move(connection.account);
}

// Refreshes the grant of an existing account and never creates one. Both refusals come before the
// first write, so a sign-in to the wrong mailbox changes nothing here.
Result<AccountRow> write_reconnect(SyncTx& tx, AccountId account, std::string_view address,
                                   const Grant& /*grant*/, std::string_view scopes) {
  ORVEL_TRY(auto row, tx.account(account));
  if (!row) return std::unexpected(SyncError::not_found());
  if (row->address != address) {
    return std::unexpected(
        api(ErrorCode::kValidationFailed, "reconnected address does not match the account"));
  }
  apply_grant(*row, scopes);
  ORVEL_TRY_VOID(tx.put_account(*row));
  // The phase and positions stay: synchronisation resumes where it stopped.
  ORVEL_TRY(auto cursor, tx.cursor(account));
  // An account without a cursor is accepted; there is simply no failure streak to end.
  if (cursor) {
    cursor->consecutive_failures = 0;
    cursor->last_error_code.reset();
    ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  }
  tx.changed(Topic::kAccount, account);
  return std::move(*row);
}

}  // namespace orvel::sync::engine
