// The account operations: listing, settings, send-as identities, connection and
// reconnection of a mailbox.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ops_accounts.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/supervisor.h"
#include "steps/listing_tx.h"

namespace orvel::sync::ops {
namespace {

using kernel::Caller;

constexpr std::string_view kAccountOpsTarget = "orvel_sync::ops";
// Stored send-as identities older than this are asked for again.
constexpr Ts kIdentitiesStaleMs = 21'600'000;

// The rows arrive filtered for the caller and already sorted, so the loop keeps their order. The
// OAuth client is filled in here because to_dto has only the stored row to work from.
OpOutcome<AccountList> list_body(const Call& call, Empty) {
  ORVEL_TRY(auto rows, mapped(accounts::visible_accounts(*call.service, call.caller)));
  // The auth host is optional for a listing: without one the accounts are still returned, just
  // with no issuing client set. connect_body, by contrast, cannot run without it.
  const auto host = call.ctx.get<kernel::AuthHost>();
  AccountList out;
  for (const AccountRow& row : rows) {
    Account dto = accounts::to_dto(row);
    if (host) dto.oauth_client = host->issuing_client(row.id.value());
    out.accounts.push_back(std::move(dto));
  }
  return out;
}

// Gathers the row fields and the account-scoped settings of one update into a single engine patch.
// A context group or an order is passed on only when the update sets one.
engine::AccountSettingsPatch settings_of(const AccountUpdateInput& in,
                                         std::optional<std::int64_t> hue, const Caller& caller) {
  engine::AccountSettingsPatch patch;
  patch.account = in.account_id;
  patch.display_name = in.display_name;
  patch.sender_name = in.sender_name;
  patch.sync_depth_months = in.sync_depth_months;
  patch.default_identity = in.default_identity_id;
  if (in.context_group_id.is_set()) patch.context_group = in.context_group_id.value;
  if (in.order.is_set()) patch.ord = in.order.value;
  patch.ai_enabled = in.ai_enabled;
  patch.notifications_enabled = in.notifications_enabled;
  patch.notification_kinds = in.notification_kinds;
  // The hue goes in twice, as the row's own colour here and as the "account.color" setting below.
  // Both come from the one value update_body parsed, so the two cannot disagree.
  patch.color_hue = hue;
  patch.settings = accounts::settings_patch_of(in, hue);
  patch.caller = caller;
  return patch;
}

// The colour is parsed before the engine is called, so an unreadable colour refuses the whole
// update with nothing written. With no colour set, hue stays empty and the colour is left out of
// the patch.
OpOutcome<Account> update_body(const Call& call, const AccountUpdateInput& in) {
  const auto& engine = call.service;
  const Caller& caller = call.caller;
  std::optional<std::int64_t> hue;
  if (in.color.is_set()) {
    ORVEL_TRY(hue, accounts::color_hue(in.color.value));
  }
  ORVEL_TRY(auto row, mapped(engine->account_update_as(engine::caller_filter(caller),
                                                       settings_of(in, hue, caller))));
  // A new depth or other setting takes effect on the loop's next pass, now.
  engine->supervisor().nudge(row.id);
  return accounts::to_dto(row);
}

bool identities_due(const std::optional<CursorRow>& cursor, Ts now) {
  // Saturated: a stored time at the far past is long ago, not a wrapped "just now".
  return !cursor || !cursor->identities_synced_at ||
         base::sat_sub(now, *cursor->identities_synced_at) > kIdentitiesStaleMs;
}

// A failed refresh never fails the operation: the stored list is served. A refresh that
// committed answers the list it stored, so nothing after its commit can fail the call.
asio::awaitable<std::optional<std::vector<IdentityRow>>> refresh_identities(
    engine::SyncEngine& engine, AccountId account) {
  // Gives std::nullopt to every early exit below, which identities_body takes as "serve the stored
  // list". Only the account id and the wire name of the error code are logged.
  const auto skipped = [&](const ApiError& error) {
    log::info(kAccountOpsTarget, "identities refresh skipped",
              {{"account", account.value()},
               {"code", std::string(contract::error::wire_name(error.code))}});
    return std::nullopt;
  };
  auto mail = engine.hub().mail(account.value());
  if (!mail) co_return skipped(mail.error());
  auto asking = (*mail)->identities();
  auto listed = co_await std::move(asking);
  if (!listed) co_return skipped(api_error_of(SyncError::provider(std::move(listed).error())));
  // Taken once the provider has answered, so the rows and the cursor share one time and the
  // staleness period starts after the download, not before it.
  const Ts now = engine.now();
  // The rewrite and the read-back share one write transaction, so the returned list is the one
  // this refresh stored, with no other writer in between.
  auto written = engine.access().write([&](SyncTx& tx) -> Result<std::vector<IdentityRow>> {
    ORVEL_TRY_VOID(phases::refresh_identities(tx, account, *listed, now));
    return tx.identities(account);
  });
  if (!written) co_return skipped(api_error_of(written.error()));
  co_return std::move(*written);
}

// Reads the cursor to judge the age of the stored list, asks the provider only when it is due, and
// reads the store when no refreshed list came back.
asio::awaitable<OpOutcome<IdentityList>> identities_body(Call call, AccountIdInput in) {
  const auto engine = std::move(call.service);
  const AccountId account = in.account_id;
  ORVEL_CO_TRY_MAP(auto cursor,
                   engine->access().read([&](SyncTx& tx) { return tx.cursor(account); }),
                   api_error_of);
  std::optional<std::vector<IdentityRow>> rows;
  // With a sync 5 hours ago the age is 18,000,000 ms, under the limit of 21,600,000, and the
  // stored list is served; at 7 hours it is 25,200,000 and the provider is asked. An age of
  // exactly the limit is not yet due.
  if (identities_due(cursor, engine->now())) rows = co_await refresh_identities(*engine, account);
  // Empty here means that no refresh was due or that it was skipped. A refresh that found no
  // identities holds an empty vector, which is still a value and is not read again.
  if (!rows) {
    ORVEL_CO_TRY_MAP(rows,
                     engine->access().read([&](SyncTx& tx) { return tx.identities(account); }),
                     api_error_of);
  }
  IdentityList out;
  for (const IdentityRow& row : *rows) {
    out.identities.push_back({row.id, row.account_id, row.address, row.name, row.reply_to,
                              row.is_default, row.verified});
  }
  co_return out;
}

// The sign-in is done: the account syncs from now on.
void start_syncing(engine::SyncEngine& engine, FrameProgress& progress, AccountId account) {
  // The syncing frame goes out before the engine is started and the done frame right after the
  // nudge: "done" ends the sign-in progress and does not wait for a first sync to finish.
  progress.syncing(account, "profile", 0, 0);
  engine.start_account(account);
  engine.supervisor().nudge(account);
  progress.done(account);
}

// Runs the sign-in, registers the granted account and only then starts its sync. The progress
// object is shared because the auth host reports through it while this coroutine waits.
asio::awaitable<OpOutcome<AccountConnection>> connect_body(Call call, AccountConnectInput in,
                                                           kernel::FrameSender frames,
                                                           kernel::CancelToken cancel) {
  const auto engine = std::move(call.service);
  ORVEL_CO_TRY(auto host, call.ctx.service<kernel::AuthHost>());
  auto progress = std::make_shared<FrameProgress>(std::move(frames));
  auto signing = host->connect_with(in.oauth_client, in.profile == ScopeProfile::kReadonly,
                                    in.login_hint, std::move(cancel), progress);
  auto grant = co_await std::move(signing);
  // A failed sign-in is reported twice, as a progress frame and as the operation's error, and
  // nothing has been registered at this point.
  if (!grant) {
    progress->failed(grant.error());
    co_return std::unexpected(std::move(grant).error());
  }
  // The scopes actually granted are preferred; the default scope of the requested profile stands
  // in only when the host has none for this account.
  const std::string scopes = host->granted_scope(grant->account)
                                 .value_or(std::string(engine::default_scope_of(in.profile)));
  ORVEL_CO_TRY(auto connection, mapped(engine->register_connection(*grant, scopes)));
  start_syncing(*engine, *progress, connection.account.id);
  co_return AccountConnection{accounts::to_dto(connection.account), connection.existing};
}

// Unlike connect_body it registers nothing itself: account_reconnect does the work and returns the
// account's row.
asio::awaitable<OpOutcome<AccountConnection>> reconnect_body(Call call, AccountReconnectInput in,
                                                             kernel::FrameSender frames,
                                                             kernel::CancelToken cancel) {
  auto progress = std::make_shared<FrameProgress>(std::move(frames));
  // The callback holds its own reference to the progress object and sends the failed frame, so the
  // error branch below only returns the error.
  auto signing =
      account_reconnect(std::move(call.ctx), std::move(call.caller), in, std::move(cancel),
                        progress, [progress](const ApiError& error) { progress->failed(error); });
  auto row = co_await std::move(signing);
  if (!row) co_return std::unexpected(std::move(row).error());
  progress->syncing(row->id, "profile", 0, 0);
  progress->done(row->id);
  // The second field is always true here, since a reconnect names an account that already exists.
  co_return AccountConnection{accounts::to_dto(*row), true};
}

}  // namespace

// The member pointer given with some operations names the input field that holds the account id. A
// listing covers many accounts and a connect has no account yet, so those two pass none.
void register_account_operations(kernel::Registry& registry) {
  using kernel::frame::add;
  add(registry, spec_of(table(), "account.list"), &list_body);
  add(registry, spec_of(table(), "account.connect"), &connect_body);
  add(registry, spec_of(table(), "account.reconnect"), &reconnect_body,
      &AccountReconnectInput::account_id);
  add(registry, spec_of(table(), "account.update"), &update_body, &AccountUpdateInput::account_id);
  add(registry, spec_of(table(), "account.identities"), &identities_body,
      &AccountIdInput::account_id);
}

}  // namespace orvel::sync::ops
