// The engine's account methods: connection, reconnection, the settings update, the cursor
// upgrade and the Sent scan widening. Each runs one write closure through the engine's
// store access, which publishes the change afterwards.
#include <string>

#include "calendar/calendar_listing.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"

namespace orvel::sync::engine {
namespace {

constexpr std::string_view kDiagTarget = "orvel_diag::sync";

}  // namespace

// Does the same write as register_connection() and passes on just the account row.
Result<AccountRow> SyncEngine::register_connected(const Grant& grant, std::string_view scopes) {
  ORVEL_TRY(auto connection, register_connection(grant, scopes));
  return std::move(connection.account);
}

// The address is normalised and the time taken before the write closure starts, so the closure
// works with fixed values.
Result<Connected> SyncEngine::register_connection(const Grant& grant, std::string_view scopes) {
  const std::string address = normalize_address(grant.address);
  const Ts at = now();
  return access_.write(
      [&](SyncTx& tx) { return write_connection(tx, grant, address, scopes, at); });
}

Result<AccountRow> SyncEngine::register_reconnected(AccountId account, const Grant& grant,
                                                    std::string_view scopes) {
  const std::string address = normalize_address(grant.address);
  // The reauth notice is forgotten only once this write has succeeded; after a failed one the book
  // stays as it was.
  auto row = access_.write(
      [&](SyncTx& tx) { return write_reconnect(tx, account, address, grant, scopes); });
  // A later loss of the sign-in is told again.
  if (row) failures_.book().forget_reauth_notice(account);
  return row;
}

// Both names are checked before the write begins, so a bad one returns an API error with nothing
// written. The patch is a copy of the caller's: the validated names replace the given ones, and
// its time is set here whatever the caller put there.
Result<AccountRow> SyncEngine::account_update_as(const AccountFilter& visible,
                                                 AccountSettingsPatch patch) {
  auto display = validate_name("displayName", patch.display_name);
  if (!display) return std::unexpected(SyncError::api(std::move(display).error()));
  auto sender = validate_name("senderName", patch.sender_name);
  if (!sender) return std::unexpected(SyncError::api(std::move(sender).error()));
  patch.display_name = std::move(*display);
  patch.sender_name = std::move(*sender);
  patch.now = now();
  return access_.write([&](SyncTx& tx) { return write_account_settings(tx, patch, visible); });
}

Result<CursorRow> SyncEngine::upgrade_cursor(AccountId account) {
  // The write yields the version the cursor came from, which is needed for the log line. The
  // upgraded row is then fetched by a separate read, so a cursor missing by that time gives
  // not_found.
  ORVEL_TRY(const std::int64_t from,
            access_.write([&](SyncTx& tx) { return write_cursor_upgrade(tx, account); }));
  ORVEL_TRY(auto cursor, access_.read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor) return std::unexpected(SyncError::not_found());
  log::info(kDiagTarget, "sync cursor upgraded",
            {{"account", account.value()},
             {"from", from},
             {"to", cursor->engine_version},
             {"phase", std::string(to_text(cursor->phase))}});
  return std::move(*cursor);
}

Result<bool> SyncEngine::scan_older_sent(AccountId account) {
  ORVEL_TRY(const bool widened,
            access_.write([&](SyncTx& tx) { return write_sent_widening(tx, account); }));
  // The old scan's activity is cleared and the loop woken only when the write widened the scan,
  // and after it, so the woken loop finds the wider range stored. Otherwise neither is touched.
  if (widened) {
    activity_clear(account, ActivityKind::kSentScan);
    log::info(kDiagTarget, "sent scan widened to all time", {{"account", account.value()}});
    supervisor_->nudge(account);
  }
  return widened;
}

Result<calendar::CalendarInfo> SyncEngine::calendar_update(const calendar::SelectionPatch& patch,
                                                           const AccountFilter& visible) {
  return access_.write([&](SyncTx& tx) { return calendar::update_selection(tx, patch, visible); });
}

Result<std::optional<calendar::CalendarInfo>> SyncEngine::default_calendar(
    const AccountFilter& visible) {
  // No account is named, so the list is limited by the filter alone.
  ORVEL_TRY(auto listed, access_.read([&](SyncTx& tx) {
    return calendar::calendar_list(tx, std::nullopt, visible);
  }));
  if (listed.empty()) return std::nullopt;
  // The first listed calendar decides whose default_calendar setting is used, so the order of the
  // list matters when several accounts are visible.
  const auto chosen =
      calendar::choose_default(listed, settings(listed.front().account_id).default_calendar);
  if (!chosen) return std::nullopt;
  // The choice is an id, so its entry is looked up again in the list. No calendars, no choice and
  // an id not in the list all give an empty result, not an error.
  for (auto& info : listed) {
    if (info.calendar_id == *chosen) return std::move(info);
  }
  return std::nullopt;
}

}  // namespace orvel::sync::engine
