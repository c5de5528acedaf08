// The engine's account operations for a caller: pause, context groups and the sign-in of a
// lost account.
#include "orvel/sync/account_ops.h"

#include <algorithm>
#include <set>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"
#include "text_util.h"

namespace orvel::sync::engine {
namespace {

// Serves both an id no account has and one hidden from the caller, so a restricted caller gets the
// same answer for either.
SyncError unknown_account() {
  return SyncError::api(ApiError(ErrorCode::kValidationFailed, "unknown account"));
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives code points for
// valid text. "é" is 0xC3 0xA9: the first masks to 0xC0 and counts, the second to 0x80 and does
// not, so the result is 1.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool listed(const std::vector<AccountId>& ids, AccountId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The target group: the given one renamed, or a new one.
Result<ContextGroupId> target_group(SyncTx& tx, const ops::ContextGroupUpsertInput& input,
                                    const std::string& name, std::span<const AccountRow> accounts,
                                    const phases::AccountFilter& visible) {
  // A default ContextGroupId asks the store for a new row; the id it hands back becomes the
  // target.
  if (!input.context_group_id) return tx.put_context_group({ContextGroupId(), name});
  const ContextGroupId id = *input.context_group_id;
  // A given id must name a stored group, and this is settled before the put below, so an unknown
  // id ends in not_found with nothing written here.
  ORVEL_TRY(const auto groups, tx.context_groups());
  if (std::none_of(groups.begin(), groups.end(),
                   [&](const ContextGroupRow& row) { return row.id == id; })) {
    return std::unexpected(SyncError::not_found());
  }
  // A restricted caller may not take over or rename a group of accounts it cannot see.
  for (const AccountRow& row : accounts) {
    // One hidden member is enough to refuse. Past this loop all present members of the target are
    // visible, so regroup can take any of them out without touching an account the caller cannot
    // see.
    if (row.context_group_id == id && !visible(row.id)) return std::unexpected(unknown_account());
  }
  return tx.put_context_group({id, name});
}

// Moves the accounts so that exactly the listed ones belong to the target.
Result<void> regroup(SyncTx& tx, std::vector<AccountRow> accounts, ContextGroupId target,
                     const std::vector<AccountId>& members) {
  // With members 1 and 2 in the target and 2 and 3 listed, account 1 is taken out, 2 is skipped
  // and 3 is moved in. An empty list takes every member out. Repeated ids make no difference,
  // because the loop runs over accounts and not over the list.
  for (AccountRow& row : accounts) {
    const bool wanted = listed(members, row.id);
    const bool inside = row.context_group_id == target;
    // Accounts already on the right side are neither rewritten nor announced as changed.
    if (wanted == inside) continue;
    if (wanted) {
      row.context_group_id = target;
    } else {
      // Taken out: a group of its own, never another account's context.
      ORVEL_TRY(row.context_group_id, tx.put_context_group({ContextGroupId(), row.address}));
    }
    ORVEL_TRY_VOID(tx.put_account(row));
    tx.changed(Topic::kAccount, row.id);
  }
  return {};
}

// Drops the groups no account uses; the store keeps those that knowledge rows still use.
Result<void> drop_unused_groups(SyncTx& tx, ContextGroupId target) {
  // The accounts are read again because regroup wrote its changes through its own copy of the
  // rows; the list loaded before the moves would still name the old groups.
  ORVEL_TRY(const auto accounts, tx.accounts());
  std::set<std::int64_t> used;
  for (const AccountRow& row : accounts) used.insert(row.context_group_id.value());
  ORVEL_TRY(const auto groups, tx.context_groups());
  for (const ContextGroupRow& group : groups) {
    // The target is spared even with no members, since upsert_group still has to find and return
    // it after a call with an empty account list.
    if (group.id == target || used.contains(group.id.value())) continue;
    ORVEL_TRY_VOID(tx.delete_context_group(group.id));
  }
  return {};
}

// Runs inside one write transaction, and the order matters: the listed ids are checked first, then
// the target is settled because regroup needs its id, and unused groups are dropped only once the
// moves have emptied them.
Result<ops::ContextGroupInfo> upsert_group(SyncTx& tx, const ops::ContextGroupUpsertInput& input,
                                           const std::string& name,
                                           const phases::AccountFilter& visible) {
  ORVEL_TRY(auto accounts, tx.accounts());
  for (AccountId id : input.account_ids) {
    if (std::none_of(accounts.begin(), accounts.end(),
                     [&](const AccountRow& row) { return row.id == id; })) {
      return std::unexpected(unknown_account());
    }
  }
  ORVEL_TRY(const ContextGroupId target, target_group(tx, input, name, accounts, visible));
  ORVEL_TRY_VOID(regroup(tx, std::move(accounts), target, input.account_ids));
  ORVEL_TRY_VOID(drop_unused_groups(tx, target));
  // Listing with every_account shows the target's full membership. That reveals nothing hidden,
  // because after regroup its members are exactly the listed accounts, and the scoped entry point
  // has refused any list with an invisible id.
  ORVEL_TRY(const auto groups, list_groups(tx, every_account()));
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
    return group.context_group_id == target;
  });
  if (found == groups.end()) return std::unexpected(SyncError::not_found());
  return *found;
}

}  // namespace

// Sets the flag on one account, or on every visible one when no account is given, and returns the
// ids written in ascending order. Accounts that already carry the requested flag are written and
// returned too.
Result<std::vector<AccountId>> set_paused(SyncEngine& engine, std::optional<AccountId> account,
                                          bool paused, const phases::AccountFilter& visible) {
  const auto mark = [&](SyncTx& tx) -> Result<std::vector<AccountId>> {
    ORVEL_TRY(auto rows, tx.accounts());
    std::vector<AccountId> ids;
    for (AccountRow& row : rows) {
      // Hidden accounts are passed over silently, which is right for the call without an id; for a
      // named account the empty result is turned into an error after the write.
      if ((account && row.id != *account) || !visible(row.id)) continue;
      row.paused = paused;
      ORVEL_TRY_VOID(tx.put_account(row));
      tx.changed(Topic::kSync, row.id);
      ids.push_back(row.id);
    }
    return ids;
  };
  ORVEL_TRY(auto written, engine.access().write(mark));
  // A named account that does not exist and one the caller may not see both end here. Without a
  // name, an empty result is a success.
  if (account && written.empty()) return std::unexpected(SyncError::not_found());
  std::sort(written.begin(), written.end(),
            [](AccountId a, AccountId b) { return a.value() < b.value(); });
  // A pause needs no wake: the loop finds the flag on its next pass.
  if (!paused) {
    // The nudge follows the finished write, so a loop woken by it reads the cleared flag and not
    // the old one.
    for (AccountId id : written) engine.supervisor().nudge(id);
  }
  return written;
}

Result<ops::ContextGroupInfo> context_group_upsert_scoped(SyncEngine& engine,
                                                          const ops::ContextGroupUpsertInput& input,
                                                          const phases::AccountFilter& visible) {
  // Visibility is checked on the raw input before the name, so a hidden id is reported as unknown
  // whatever else is wrong with the request.
  if (std::any_of(input.account_ids.begin(), input.account_ids.end(),
                  [&](AccountId id) { return !visible(id); })) {
    return std::unexpected(unknown_account());
  }
  // The name is trimmed before it is measured, and the trimmed copy is what gets stored: a name of
  // only blanks has length 0 and is refused, and surrounding blanks do not use up the limit.
  const std::string name(text::trim(input.name));
  const std::size_t chars = scalar_count(name);
  if (chars < 1 || chars > kMaxGroupNameChars) {
    return std::unexpected(SyncError::api(
        ApiError(ErrorCode::kValidationFailed, "group name must be 1-80 characters")));
  }
  return engine.access().write([&](SyncTx& tx) { return upsert_group(tx, input, name, visible); });
}

// Returns the groups with the member ids the caller may see. A group that mixes visible and hidden
// members is still listed under its name, with the hidden ids left out.
Result<std::vector<ops::ContextGroupInfo>> list_groups(SyncTx& tx,
                                                       const phases::AccountFilter& visible) {
  ORVEL_TRY(const auto accounts, tx.accounts());
  ORVEL_TRY(const auto groups, tx.context_groups());
  std::vector<ops::ContextGroupInfo> out;
  for (const ContextGroupRow& group : groups) {
    ops::ContextGroupInfo info{group.id, group.name, {}};
    // Tells a group with no members, which is listed with an empty id list, from one whose members
    // are all hidden, which is left out. The id list alone is empty in both cases.
    bool any_member = false;
    for (const AccountRow& row : accounts) {
      if (row.context_group_id != group.id) continue;
      any_member = true;
      if (visible(row.id)) info.account_ids.push_back(row.id);
    }
    if (any_member && info.account_ids.empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace orvel::sync::engine

namespace orvel::sync::ops {
namespace {

constexpr std::string_view kAccountOpsLog = "orvel_sync::ops";

// Used for a hidden account as well as an absent one, so the two cannot be told apart by the
// answer.
ApiError account_missing() { return ApiError(ErrorCode::kNotFound, "account not found"); }

}  // namespace

// The parameters are taken by value because the coroutine suspends during the sign-in; its frame
// must own them until it resumes. sign_in_failed may be empty and is called only when the sign-in
// itself fails, not for a refusal before it or a failed row update after it.
asio::awaitable<std::expected<AccountRow, ApiError>> account_reconnect(
    kernel::Ctx ctx, kernel::Caller caller, AccountReconnectInput input, kernel::CancelToken cancel,
    std::shared_ptr<kernel::AuthProgress> progress,
    std::function<void(const ApiError&)> sign_in_failed) {
  const AccountId id = input.account_id;
  auto engine = ctx.service<engine::SyncEngine>();
  if (!engine) co_return std::unexpected(engine.error());
  if (!engine::caller_filter(caller)(id)) co_return std::unexpected(account_missing());
  auto account = (*engine)->access().read([&](SyncTx& tx) { return tx.account(id); });
  if (!account) co_return std::unexpected(api_error_of(account.error()));
  // Refers into the local result above, which lives in the coroutine frame and so stays valid
  // across the co_await.
  const std::optional<AccountRow>& stored = *account;
  if (!stored) co_return std::unexpected(account_missing());
  auto host = ctx.service<kernel::AuthHost>();
  if (!host) co_return std::unexpected(host.error());

  // The sign-in asks for the access the account has now. What is finally stored follows from the
  // scopes passed on below, not from this flag.
  const bool read_only = stored->scope_profile == ScopeProfile::kReadonly;
  auto grant = co_await (*host)->reconnect_with(id.value(), input.oauth_client, read_only,
                                                std::move(cancel), std::move(progress));
  if (!grant) {
    if (sign_in_failed) sign_in_failed(grant.error());
    co_return std::unexpected(std::move(grant).error());
  }
  // When the host has no recorded scope for the account, the default scope for the grant's own
  // read-only flag stands in, so the row update still has a scope string to work from.
  const std::string scopes =
      (*host)
          ->granted_scope(id.value())
          .value_or(std::string(engine::default_scope_of(engine::profile_of(*grant))));

  auto row = (*engine)->register_reconnected(id, *grant, scopes);
  if (!row) {
    if (row.error().is<SyncError::NotFound>()) {
      // The account went while the sign-in ran: its new grant must not outlive it.
      if (auto tokens = ctx.get<kernel::TokenStore>()) (void)tokens->remove(id.value());
    }
    // Every refusal leaves the row as it was, a mismatched mailbox as well as a gone one.
    log::warn(kAccountOpsLog, "reconnect: account row not updated", {{"account", id.value()}});
    // The loop is neither started nor nudged on this path; that happens only once the row carries
    // the new grant.
    co_return std::unexpected(api_error_of(row.error()));
  }
  (*engine)->start_account(id);
  (*engine)->supervisor().nudge(id);
  co_return std::move(*row);
}

}  // namespace orvel::sync::ops
