// The engine's account operations that act for a caller: pausing sync, creating and
// changing context groups, and signing a lost account in again. Accounts the caller may
// not see are treated as if they did not exist. Each write is one store transaction whose
// change is announced after the commit; loops are woken only after it.
//
//   ORVEL_TRY(auto resumed, engine::set_paused(*engine, std::nullopt, false, visible));
//   ORVEL_TRY(auto group, engine::context_group_upsert_scoped(*engine, input, visible));
//   auto row = co_await ops::account_reconnect(ctx, caller, {AccountId(3), kind}, cancel, sink);
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/sync/model.h"
#include "orvel/sync/ops_records.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::engine {

class SyncEngine;

inline constexpr std::size_t kMaxGroupNameChars = 80;

// Sets the pause flag of the given account, or of every visible account; gives the
// accounts written. NotFound when a given account is missing or not visible. Resuming
// wakes the loops of the written accounts, in ascending id, after the commit.
[[nodiscard]] Result<std::vector<AccountId>> set_paused(SyncEngine& engine,
                                                        std::optional<AccountId> account,
                                                        bool paused,
                                                        const phases::AccountFilter& visible);

// Creates or renames a group and makes its members exactly the listed accounts; an account
// taken out gets a group of its own, and groups nothing uses any more are dropped. The
// names are checked before the store is touched: VALIDATION_FAILED "unknown account" and
// "group name must be 1-80 characters". Gives the group with all its members.
[[nodiscard]] Result<ops::ContextGroupInfo> context_group_upsert_scoped(
    SyncEngine& engine, const ops::ContextGroupUpsertInput& input,
    const phases::AccountFilter& visible);

// The groups with their members as `visible` lets them be seen, in id order: a group
// without members is listed empty, one whose members are all hidden is left out.
[[nodiscard]] Result<std::vector<ops::ContextGroupInfo>> list_groups(
    SyncTx& tx, const phases::AccountFilter& visible);

}  // namespace orvel::sync::engine

namespace orvel::sync::ops {

// The sign-in of an account whose grant was lost, and the grant stored on the account.
// NOT_FOUND "account not found" for an account the caller may not see or that does not
// exist; INTERNAL "service not wired" without the engine or the sign-in host; a sign-in
// error as it came; NOT_FOUND "not found" (and the account's token set deleted) when the
// account disappeared while the sign-in ran. Starts and wakes the account's loop.
// `sign_in_failed` hears the sign-in's own error, and no other.
[[nodiscard]] asio::awaitable<std::expected<AccountRow, contract::error::ApiError>>
account_reconnect(kernel::Ctx ctx, kernel::Caller caller, AccountReconnectInput input,
                  kernel::CancelToken cancel, std::shared_ptr<kernel::AuthProgress> progress,
                  std::function<void(const contract::error::ApiError&)> sign_in_failed = {});

}  // namespace orvel::sync::ops
