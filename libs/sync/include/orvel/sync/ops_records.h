// The records the account, identity, context-group and label operations read and answer,
// declared once for the contract codec (JSON member names, presence, order).
//
//   auto input = contract::decode_input<ops::AccountUpdateInput>(json);
//   ops::Account dto = ops::to_dto(row);     // the account as the front end sees it
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/auth.h"
#include "orvel/sync/model.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::contract {
// "full", "readonly".
template <>
struct TypeOf<sync::ScopeProfile> {
  // The five specialisations in this block cover types declared in other headers. They must be
  // seen before any use that would instantiate TypeOf for the same type, so keep them above the
  // records that hold those types.
  static const TypeInfo& get();
};
// "system", "user", "category".
template <>
struct TypeOf<sync::labels::LabelKind> {
  static const TypeInfo& get();
};
// One label of the label list with its counts.
template <>
struct TypeOf<sync::labels::Label> {
  static const TypeInfo& get();
};
// "embedded", "byo", "orvel".
template <>
struct TypeOf<kernel::OAuthClientKind> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract

namespace orvel::sync::ops {

template <class T>
using Patch = contract::wire::Patch<T>;
using contract::wire::Empty;
using kernel::OAuthClientKind;

// The account state as the front end shows it.
enum class AccountState : std::uint8_t {
  // The numbers differ from AccountStatus, so a stored status has to be converted case by case,
  // never cast: kError is 5 there and 4 here, and a cast of 5 would read as kRemoving. This enum
  // has no kConnecting, and kActive has no namesake in AccountStatus.
  kActive,
  kSyncing,
  kPaused,
  kReauthRequired,
  kError,
  kRemoving,
};
ORVEL_CONTRACT_TYPE(AccountState);

struct Account {
  AccountId account_id;
  std::string address;
  // Plain text here but optional in AccountRow, so a conversion has to supply something when the
  // row holds no name.
  std::string display_name;
  std::optional<std::string> sender_name;
  // Text, while the row keeps an integer color_hue; the two cannot be copied across directly.
  std::string color;
  std::string channel = "email";
  std::string provider = "gmail";
  AccountState status = AccountState::kSyncing;
  bool can_write = false;
  ScopeProfile scope_profile = ScopeProfile::kReadonly;
  std::optional<std::uint32_t> sync_depth_months;
  std::optional<IdentityId> default_identity_id;
  ContextGroupId context_group_id;
  bool ai_enabled = true;
  bool notifications_enabled = true;
  std::vector<NotificationKind> notification_kinds;
  // Narrower than AccountRow::ord, which is signed 64-bit: an ord of -1 converted to this type
  // would become 4294967295 and sort last.
  std::uint32_t order = 0;
  // AccountRow has no such member, so the row alone cannot fill it. Empty is a third state,
  // distinct from false.
  std::optional<bool> can_delete_forever;
  std::optional<OAuthClientKind> oauth_client;
  friend bool operator==(const Account&, const Account&) = default;
};
ORVEL_CONTRACT_TYPE(Account);

struct AccountList {
  std::vector<Account> accounts;
  friend bool operator==(const AccountList&, const AccountList&) = default;
};
ORVEL_CONTRACT_TYPE(AccountList);

struct AccountIdInput {
  // The operation frame can be given a pointer to this member at registration and then refuses an
  // account the caller may not touch before the body runs.
  AccountId account_id;
  friend bool operator==(const AccountIdInput&, const AccountIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(AccountIdInput);

// Absent or null: every account the caller may see.
struct OptionalAccountInput {
  std::optional<AccountId> account_id;
  friend bool operator==(const OptionalAccountInput&, const OptionalAccountInput&) = default;
};
ORVEL_CONTRACT_TYPE(OptionalAccountInput);

struct AccountUpdateInput {
  // The one member that is not a Patch: it names the account the changes belong to.
  AccountId account_id;
  Patch<std::string> display_name;
  Patch<std::string> sender_name;
  Patch<std::string> color;
  Patch<std::uint32_t> sync_depth_months;
  Patch<IdentityId> default_identity_id;
  Patch<ContextGroupId> context_group_id;
  Patch<bool> ai_enabled;
  Patch<bool> notifications_enabled;
  Patch<std::vector<NotificationKind>> notification_kinds;
  Patch<std::uint32_t> order;
  // Compares member by member, so a field added above joins the comparison by itself, provided its
  // type has operator== too; otherwise this operator is deleted.
  friend bool operator==(const AccountUpdateInput&, const AccountUpdateInput&) = default;
};
ORVEL_CONTRACT_TYPE(AccountUpdateInput);

struct AccountConnectInput {
  // A default-constructed request asks for full access, while Account starts as readonly with
  // can_write false.
  ScopeProfile profile = ScopeProfile::kFull;
  std::optional<std::string> login_hint;
  std::optional<OAuthClientKind> oauth_client;
  friend bool operator==(const AccountConnectInput&, const AccountConnectInput&) = default;
};
ORVEL_CONTRACT_TYPE(AccountConnectInput);

struct AccountReconnectInput {
  // Unlike AccountConnectInput there is no profile here, so a reconnect cannot name a different
  // one through this record.
  AccountId account_id;
  std::optional<OAuthClientKind> oauth_client;
  friend bool operator==(const AccountReconnectInput&, const AccountReconnectInput&) = default;
};
ORVEL_CONTRACT_TYPE(AccountReconnectInput);

// The answer of account.connect and account.reconnect.
struct AccountConnection {
  Account account;
  bool reconnected = false;
  friend bool operator==(const AccountConnection&, const AccountConnection&) = default;
};
ORVEL_CONTRACT_TYPE(AccountConnection);

// Carries less than IdentityRow: the remote signature HTML and the fetch time stay behind, and the
// row's name appears as display_name.
struct Identity {
  IdentityId identity_id;
  AccountId account_id;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> reply_to;
  bool is_default = false;
  bool verified = false;
  friend bool operator==(const Identity&, const Identity&) = default;
};
ORVEL_CONTRACT_TYPE(Identity);

struct IdentityList {
  std::vector<Identity> identities;
  friend bool operator==(const IdentityList&, const IdentityList&) = default;
};
ORVEL_CONTRACT_TYPE(IdentityList);

struct ContextGroupInfo {
  ContextGroupId context_group_id;
  std::string name;
  // ContextGroupRow does not hold this list. Membership sits in AccountRow::context_group_id, so
  // the list is gathered from the accounts that point at the group.
  std::vector<AccountId> account_ids;
  friend bool operator==(const ContextGroupInfo&, const ContextGroupInfo&) = default;
};
ORVEL_CONTRACT_TYPE(ContextGroupInfo);

struct ContextGroupList {
  std::vector<ContextGroupInfo> groups;
  friend bool operator==(const ContextGroupList&, const ContextGroupList&) = default;
};
ORVEL_CONTRACT_TYPE(ContextGroupList);

struct ContextGroupUpsertInput {
  std::optional<ContextGroupId> context_group_id;
  std::string name;
  // An account row holds exactly one group id, so an account placed in this group cannot stay in
  // another one as well.
  std::vector<AccountId> account_ids;
  friend bool operator==(const ContextGroupUpsertInput&, const ContextGroupUpsertInput&) = default;
};
ORVEL_CONTRACT_TYPE(ContextGroupUpsertInput);

struct LabelList {
  std::vector<labels::Label> labels;
  friend bool operator==(const LabelList&, const LabelList&) = default;
};
ORVEL_CONTRACT_TYPE(LabelList);

}  // namespace orvel::sync::ops
