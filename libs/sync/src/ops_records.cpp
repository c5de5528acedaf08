// The codec declarations of the operation records.
#include "orvel/sync/ops_records.h"

#include <array>
#include <string_view>

namespace orvel::contract {

namespace {
// Describes how the operations' records and enums look as JSON, by tying each wire name to a C++
// member or to a list of value names. Each getter builds its description once, on first use, and
// returns a reference to that same object from then on. Types that belong to other namespaces are
// handled by TypeOf specialisations in the contract namespace, the operations' own records by
// ORVEL_CONTRACT_TYPE further down. Input records are strict; the answers leave strictness at the
// builder's default.
constexpr std::array<std::string_view, 2> kProfileNames = {"full", "readonly"};
// These lists hold names without the enumerators they stand for, so their order has to follow the
// order of the enumerators. Moving a name would give a value another meaning on the wire without a
// compile error.
constexpr std::array<std::string_view, 3> kClientNames = {"embedded", "byo", "orvel"};
constexpr std::array<std::string_view, 3> kLabelKindNames = {"system", "user", "category"};
}  // namespace

// A specialisation has to sit in the namespace of its primary template, which is why these sync
// and kernel types are described here and not beside the records below.
const TypeInfo& TypeOf<sync::ScopeProfile>::get() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // lives until the program ends, so callers may hold the returned reference.
  static const TypeInfo info = EnumBuilder<sync::ScopeProfile>("ScopeProfile")
                                   .values(kProfileNames)
                                   .describe("What the account's grant allows.")
                                   .build();
  return info;
}

const TypeInfo& TypeOf<kernel::OAuthClientKind>::get() {
  static const TypeInfo info = EnumBuilder<kernel::OAuthClientKind>("OAuthClientKind")
                                   .values(kClientNames)
                                   .describe("The OAuth client that signs an account in.")
                                   .build();
  return info;
}

const TypeInfo& TypeOf<sync::labels::LabelKind>::get() {
  static const TypeInfo info =
      EnumBuilder<sync::labels::LabelKind>("LabelKind").values(kLabelKindNames).build();
  return info;
}

const TypeInfo& TypeOf<sync::labels::Label>::get() {
  using L = sync::labels::Label;
  // The string is the wire name and the member pointer is the source. Renaming a C++ member leaves
  // the JSON as it was, while editing a string changes what clients see. Of these fields only the
  // colour may be missing.
  static const TypeInfo info = RecordBuilder<L>("Label")
                                   .field("labelId", &L::label_id)
                                   .field("accountId", &L::account_id)
                                   .field("remoteId", &L::remote_id)
                                   .field("name", &L::name)
                                   .field("kind", &L::kind)
                                   .field("color", &L::color, Presence::kOptional)
                                   .field("unread", &L::unread)
                                   .field("total", &L::total)
                                   .build();
  return info;
}

}  // namespace orvel::contract

namespace orvel::sync::ops {

using contract::EnumBuilder;
using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;

namespace {
// The wire spelling has to be kept exactly, underscore included, because clients compare against
// these strings.
constexpr std::array<std::string_view, 6> kStateNames = {"active",          "syncing", "paused",
                                                         "reauth_required", "error",   "removing"};
}  // namespace

ORVEL_CONTRACT_TYPE(AccountState) {
  // The wire type is called AccountStatus although the C++ enum is AccountState. The C++ name
  // AccountStatus is also in use, in the status operations, so take care not to mix the two.
  static const TypeInfo info =
      EnumBuilder<AccountState>("AccountStatus").values(kStateNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(Account) {
  using A = Account;
  // Two kinds of absence are declared here. senderName, syncDepthMonths and defaultIdentityId are
  // optional values, while canDeleteForever and oauthClient are left out when empty. Clients have
  // to cope with either kind being missing, and must not read a missing canDeleteForever as
  // permission.
  static const TypeInfo info =
      RecordBuilder<A>("Account")
          .field("accountId", &A::account_id)
          .field("address", &A::address)
          .field("displayName", &A::display_name)
          .field("senderName", &A::sender_name, Presence::kOptional)
          .field("color", &A::color)
          .field("channel", &A::channel)
          .field("provider", &A::provider)
          .field("status", &A::status)
          .field("canWrite", &A::can_write)
          .field("scopeProfile", &A::scope_profile)
          .field("syncDepthMonths", &A::sync_depth_months, Presence::kOptional)
          .field("defaultIdentityId", &A::default_identity_id, Presence::kOptional)
          .field("contextGroupId", &A::context_group_id)
          .field("aiEnabled", &A::ai_enabled)
          .field("notificationsEnabled", &A::notifications_enabled)
          .field("notificationKinds", &A::notification_kinds)
          .field("order", &A::order)
          .field("canDeleteForever", &A::can_delete_forever, Presence::kOmitEmpty)
          .field("oauthClient", &A::oauth_client, Presence::kOmitEmpty)
          .describe("A connected mailbox.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountList) {
  // The list is wrapped in a record, so the answer is an object with an "accounts" key and not a
  // bare array.
  static const TypeInfo info =
      RecordBuilder<AccountList>("AccountList").field("accounts", &AccountList::accounts).build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountIdInput) {
  // Here the account must be named. sync.scanOlderSent uses this record, since it works on exactly
  // one account.
  static const TypeInfo info = RecordBuilder<AccountIdInput>("AccountIdInput", Strictness::kStrict)
                                   .field("accountId", &AccountIdInput::account_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OptionalAccountInput) {
  // An absent accountId means every account the caller can see: sync.nudge then wakes them all and
  // label.list reads them all. An operation that must not widen in that way should take
  // AccountIdInput.
  static const TypeInfo info =
      RecordBuilder<OptionalAccountInput>("OptionalAccountInput", Strictness::kStrict)
          .field("accountId", &OptionalAccountInput::account_id, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountUpdateInput) {
  using U = AccountUpdateInput;
  // Marks a patch field: leaving it out keeps the stored setting. Every field but accountId has
  // it, so an input with just accountId and "aiEnabled": false asks for that one change. A new
  // setting added without it would become required and break callers that send partial updates.
  constexpr auto kKeep = Presence::kPatchKeep;
  static const TypeInfo info = RecordBuilder<U>("AccountUpdateInput", Strictness::kStrict)
                                   .field("accountId", &U::account_id)
                                   .field("displayName", &U::display_name, kKeep)
                                   .field("senderName", &U::sender_name, kKeep)
                                   .field("color", &U::color, kKeep)
                                   .field("syncDepthMonths", &U::sync_depth_months, kKeep)
                                   .field("defaultIdentityId", &U::default_identity_id, kKeep)
                                   .field("contextGroupId", &U::context_group_id, kKeep)
                                   .field("aiEnabled", &U::ai_enabled, kKeep)
                                   .field("notificationsEnabled", &U::notifications_enabled, kKeep)
                                   .field("notificationKinds", &U::notification_kinds, kKeep)
                                   .field("order", &U::order, kKeep)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountConnectInput) {
  using C = AccountConnectInput;
  // Only the profile is required. The login hint and the OAuth client may be left out.
  static const TypeInfo info = RecordBuilder<C>("AccountConnectInput", Strictness::kStrict)
                                   .field("profile", &C::profile)
                                   .field("loginHint", &C::login_hint, Presence::kOptional)
                                   .field("oauthClient", &C::oauth_client, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountReconnectInput) {
  using R = AccountReconnectInput;
  // Unlike the connect input this one has no profile field, so a caller cannot ask for a different
  // one while reconnecting. The account is named by its id.
  static const TypeInfo info = RecordBuilder<R>("AccountReconnectInput", Strictness::kStrict)
                                   .field("accountId", &R::account_id)
                                   .field("oauthClient", &R::oauth_client, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AccountConnection) {
  // The account is nested whole, using the Account description above, and the flag beside it tells
  // a reconnected mailbox from a newly connected one.
  static const TypeInfo info = RecordBuilder<AccountConnection>("AccountConnection")
                                   .field("account", &AccountConnection::account)
                                   .field("reconnected", &AccountConnection::reconnected)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(Identity) {
  using I = Identity;
  // Display name and reply address may be missing; the default and verified flags are always
  // declared, so a client need not guess them.
  static const TypeInfo info = RecordBuilder<I>("Identity")
                                   .field("identityId", &I::identity_id)
                                   .field("accountId", &I::account_id)
                                   .field("address", &I::address)
                                   .field("displayName", &I::display_name, Presence::kOptional)
                                   .field("replyTo", &I::reply_to, Presence::kOptional)
                                   .field("isDefault", &I::is_default)
                                   .field("verified", &I::verified)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(IdentityList) {
  static const TypeInfo info = RecordBuilder<IdentityList>("IdentityList")
                                   .field("identities", &IdentityList::identities)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ContextGroupInfo) {
  using G = ContextGroupInfo;
  // The id is required in this answer but optional in ContextGroupUpsertInput, because a stored
  // group has one and a group about to be created does not.
  static const TypeInfo info = RecordBuilder<G>("ContextGroupInfo")
                                   .field("contextGroupId", &G::context_group_id)
                                   .field("name", &G::name)
                                   .field("accountIds", &G::account_ids)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ContextGroupList) {
  static const TypeInfo info = RecordBuilder<ContextGroupList>("ContextGroupList")
                                   .field("groups", &ContextGroupList::groups)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ContextGroupUpsertInput) {
  using G = ContextGroupUpsertInput;
  // Without contextGroupId the input describes a new group, with it an existing one. name and
  // accountIds are not patch fields, so an update has to send both again, even if just one of them
  // changes.
  static const TypeInfo info =
      RecordBuilder<G>("ContextGroupUpsertInput", Strictness::kStrict)
          .field("contextGroupId", &G::context_group_id, Presence::kOptional)
          .field("name", &G::name)
          .field("accountIds", &G::account_ids)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LabelList) {
  // The elements use the Label description from the contract namespace above, so a change to that
  // record also changes this answer.
  static const TypeInfo info =
      RecordBuilder<LabelList>("LabelList").field("labels", &LabelList::labels).build();
  return info;
}

}  // namespace orvel::sync::ops
