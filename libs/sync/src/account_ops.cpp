/*
 * Signs an existing account in again and records the new grant on its row. The caller's access and
 * the row's presence are checked before the sign-in begins, and the row is written only once a
 * grant comes back. The account's loop is started and nudged last, after that write has succeeded.
 */
#include "orvel/sync/account_ops.h"

#include <algorithm>
#include <string>

#include "orvel/base/log.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"

namespace orvel::sync::ops {
namespace {

constexpr std::string_view kTarget = "orvel_sync::ops";

ApiError account_not_found() { return ApiError(ErrorCode::kNotFound, "account not found"); }

// The account as the caller may see it, read in one read transaction.
Result<std::optional<AccountRow>> visible_account(engine::SyncEngine& engine, AccountId id) {
  // No caller filter is applied here, so check access first. An empty optional means no such row;
  // a failed read stays an error.
  return engine.access().read([&](SyncTx& tx) -> Result<std::optional<AccountRow>> {
    auto rows = tx.accounts();
    if (!rows) return std::unexpected(std::move(rows).error());
    const auto it = std::find_if(rows->begin(), rows->end(),
                                 [&](const AccountRow& row) { return row.id == id; });
    if (it == rows->end()) return std::optional<AccountRow>();
    return std::optional<AccountRow>(*it);
  });
}

}  // namespace

asio::awaitable<std::expected<AccountRow, ApiError>> account_reconnect(
    kernel::Ctx ctx, kernel::Caller caller, AccountReconnectInput input, kernel::CancelToken cancel,
    std::shared_ptr<kernel::AuthProgress> progress) {
  const AccountId id = input.account_id;
  auto engine = ctx.service<engine::SyncEngine>();
  if (!engine) co_return std::unexpected(engine.error());
  // A refused account gets the same answer as an absent one, so the caller cannot learn that the
  // id exists.
  if (!engine::caller_filter(caller)(id)) co_return std::unexpected(account_not_found());
  auto account = visible_account(**engine, id);
  if (!account) co_return std::unexpected(api_error_of(account.error()));
  if (!*account) co_return std::unexpected(account_not_found());
  auto host = ctx.service<kernel::AuthHost>();
  if (!host) co_return std::unexpected(host.error());

  // Comes from the stored row, not the input: a kReadonly account passes true.
  const bool read_only = (*account)->scope_profile == ScopeProfile::kReadonly;
  auto grant = co_await (*host)->reconnect_with(id.value(), input.oauth_client, read_only,
                                                std::move(cancel), std::move(progress));
  if (!grant) co_return std::unexpected(std::move(grant).error());
  // Without a recorded scope, the default for the grant's own profile is used.
  const std::string scopes =
      (*host)
          ->granted_scope(id.value())
          .value_or(std::string(engine::default_scope_of(engine::profile_of(*grant))));

  // No transaction spans the sign-in wait, so the row found earlier may be gone by now.
  auto row = (*engine)->register_reconnected(id, *grant, scopes);
  if (!row) {
    if (row.error().is<SyncError::NotFound>()) {
      // The account went while the sign-in ran: its new grant must not outlive it.
      if (auto tokens = ctx.get<kernel::TokenStore>()) (void)tokens->remove(id.value());
    }
    // Logged for every failed write, but only NotFound drops the tokens.
    log::warn(kTarget, "reconnect: account row not updated", {{"account", id.value()}});
    co_return std::unexpected(api_error_of(row.error()));
  }
  (*engine)->start_account(id);
  (*engine)->supervisor().nudge(id);
  co_return std::move(*row);
}

}  // namespace orvel::sync::ops
