// settings.get and settings.patch: the effective settings for the caller, and a patch
// journaled as one undoable settingsPatch action through the actions service.
#include <nlohmann/json.hpp>

#include <utility>

#include "ops_bodies.h"
#include "orvel/base/expected.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/meeting.h"
#include "orvel/runtime/ops.h"
#include "orvel/runtime/settings.h"
#include "orvel/runtime/settings_validation.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiResult;
using kernel::frame::Call;

// Takes the snapshot by value so its maps can be moved from; a caller that passes it with
// std::move copies no settings. The raw ids are wrapped in their contract types on the way.
rt::SettingsSnapshot wire_snapshot(settings::SettingsSnapshot snapshot) {
  rt::SettingsSnapshot out;
  out.global = std::move(snapshot.global);
  for (auto& [id, values] : snapshot.accounts) {
    out.accounts.push_back({contract::ids::AccountId(id), std::move(values)});
  }
  for (auto& [id, values] : snapshot.contacts) {
    out.contacts.push_back({contract::ids::ContactId(id), std::move(values)});
  }
  out.catalogue_version = static_cast<std::uint32_t>(snapshot.catalogue_version);
  return out;
}

// The overrides of the accounts the caller may see, and only of `only` when given.
ApiResult<rt::SettingsSnapshot> read_snapshot(const store::Connection& conn,
                                              const kernel::Caller& caller,
                                              std::optional<std::int64_t> only) {
  // Both tests must pass for an account's overrides to be included. `only` narrows what the caller
  // may see and cannot widen it: asking for an account the caller may not touch is still stopped
  // by may_touch.
  auto snapshot = settings::snapshot(conn, [&](std::int64_t account) {
    if (only && account != *only) return false;
    return kernel::frame::may_touch(caller, kernel::AccountId(account));
  });
  if (!snapshot) return std::unexpected(store::to_api_error(snapshot.error()));
  return wire_snapshot(std::move(*snapshot));
}

ApiResult<rt::SettingsSnapshot> settings_get_body(const store::Connection& conn,
                                                  const Call<RuntimeServices>& call,
                                                  const rt::SettingsGetInput& in) {
  std::optional<std::int64_t> only;
  if (in.account_id) only = in.account_id->value();
  return read_snapshot(conn, call.caller, only);
}

// Validates, checks the account, applies the patch as an action in a write, then reads a fresh
// snapshot. The parameters are taken by value because the coroutine uses them across its
// suspensions, when a caller's references might be gone.
asio::awaitable<ApiResult<rt::SettingsPatchOutput>> settings_patch_body(Call<RuntimeServices> call,
                                                                        rt::SettingsPatchInput in) {
  // Comes first, so a malformed patch is answered with its field errors before the account is
  // checked or a write begins.
  ORVEL_CO_TRY_VOID(settings::validate_patch(in));
  const auto* account = std::get_if<rt::scope::Account>(&in.scope);
  // An account the caller may not touch gets the account-not-found error, which does not reveal
  // that it exists. Other scopes have no account to check here.
  if (account && !kernel::frame::may_touch(call.caller, account->account_id)) {
    co_return std::unexpected(kernel::frame::account_not_found());
  }
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());

  contract::actions::ActionRequest request;
  // `account` points into `in.scope`, so the patch is copied rather than moved; its account id is
  // still read two lines below.
  request.kind = contract::actions::kind::SettingsPatch{in};
  request.target = contract::actions::target::None{};
  if (account) request.account_ids = std::vector<contract::ids::AccountId>{account->account_id};

  // The follow-ups that catch up on AI work a patch switched on (the auto-track stamp, the
  // inbox queue, knowledge and contact tidying) join once triage offers its ports.
  const store::Db& db = call.service->db;
  const kernel::Caller caller = call.caller;
  // The lambda owns copies of the service handle, the caller and the request, so it does not
  // depend on this function's locals. apply works on the transaction it is handed.
  auto applying = kernel::frame::write<contract::actions::ActionResult>(
      db, [actions, caller, request](store::WriteTx& tx) {
        return actions->apply(tx, caller, request);
      });
  // A failed write returns here, so the reminders are not woken and no snapshot is read for a
  // patch that was not applied.
  ORVEL_CO_TRY(auto action, co_await std::move(applying));
  // The reminder follows a switched reminder or notification setting at once.
  if (auto meetings = call.ctx.get<meeting::MeetingReminders>()) meetings->wake();

  // Built only after the write has been awaited, so the snapshot shows the patched values. nullopt
  // asks for all accounts the caller may see, not just the patched one.
  auto reading =
      kernel::frame::read<rt::SettingsSnapshot>(db, [caller](const store::Connection& conn) {
        return read_snapshot(conn, caller, std::nullopt);
      });
  ORVEL_CO_TRY(auto snapshot, co_await std::move(reading));
  co_return rt::SettingsPatchOutput{std::move(action), std::move(snapshot)};
}

}  // namespace

}  // namespace orvel::runtime::ops::bodies

namespace orvel::runtime::ops {

// Claims a one-time pass per account. With the feature on, the first call for account 7 stores
// "ai.tidyPass:7" and returns true; later calls find the row and return false. The row belongs to
// the caller's transaction, so a rollback gives the claim back.
kernel::ApiResult<bool> tidy_due(store::WriteTx& tx, std::int64_t account) {
  // The reader must return plain JSON and cannot report an error, so a failed lookup is kept here
  // and the reader hands back null instead.
  std::optional<kernel::ApiError> failed;
  const contract::ai_features::SettingsReader read = [&](std::string_view key) -> nlohmann::json {
    auto value = settings::effective(tx.conn(), key, account);
    if (!value) {
      failed = value.error();
      return nullptr;
    }
    return *value;
  };
  const bool on =
      contract::ai_features::enabled(contract::ai_features::AiFeature::kContactEnrich, read);
  // Must come before `on` is used, because `on` may have been worked out from the null that stood
  // in for an unreadable setting.
  if (failed) return std::unexpected(*failed);
  // Returns without storing the marker, so an account whose feature is switched on later still
  // gets its pass.
  if (!on) return false;
  using Sql = store::Sqlx<&store::to_api_error>;
  const std::string key = "ai.tidyPass:" + std::to_string(account);
  ORVEL_TRY(auto done, Sql::one_int(tx.conn(), "SELECT 1 FROM meta WHERE key = ?1", key));
  if (done) return false;
  ORVEL_TRY_VOID(
      Sql::run(tx.conn(), "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, '1')", key));
  return true;
}

}  // namespace orvel::runtime::ops

namespace orvel::runtime::ops::bodies {

void settings_get(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &settings_get_body,
                     &rt::SettingsGetInput::account_id);
}

// Unlike settings_get, no account member is named here: the account sits inside the scope variant,
// and settings_patch_body checks it itself.
void settings_patch(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &settings_patch_body);
}

}  // namespace orvel::runtime::ops::bodies
