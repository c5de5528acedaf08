// The body of the operation "account.reconnect": signs an account whose sign-in was lost in
// again, stores the new grant on the account and starts its synchronisation again. The
// operation's adapter decodes the input, turns the account into its account object and
// forwards sign-in progress as frames.
//
//   auto row = co_await ops::account_reconnect(ctx, caller, {AccountId(3), kind}, cancel, sink);
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/sync/model.h"

namespace orvel::sync::ops {

struct AccountReconnectInput {
  AccountId account_id;
  std::optional<kernel::OAuthClientKind> oauth_client;
};

// NOT_FOUND "account not found" for an account the caller may not see or that does not
// exist; INTERNAL "service not wired" without the engine or the sign-in host; a sign-in
// error as it came; NOT_FOUND "not found" (and the account's token set deleted) when the
// account disappeared while the sign-in ran.
[[nodiscard]] asio::awaitable<std::expected<AccountRow, contract::error::ApiError>>
account_reconnect(kernel::Ctx ctx, kernel::Caller caller, AccountReconnectInput input,
                  kernel::CancelToken cancel, std::shared_ptr<kernel::AuthProgress> progress);

}  // namespace orvel::sync::ops
