// The first step of an account erase: one write transaction that keeps the account's
// colour, removes its settings with their history, runs every subsystem's erase hook, gives
// back its image claims and its rows, and records the step. Any failure rolls all of it back.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "log_targets.h"
#include "orvel/actions/journal.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/resync.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/erase.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sync_control.h"

namespace orvel::runtime {
namespace {

using kernel::ApiError;
using store::StoreError;

constexpr std::string_view kEraseColorsKey = "runtime.account.colors";

std::string erase_setting_scope(std::int64_t account) {
  return "account:" + std::to_string(account);
}

// The history keys of the account's settings: "account:<id>|<key>". The bar keeps account 1
// from matching account 12.
std::string erase_history_prefix(std::int64_t account) {
  return erase_setting_scope(account) + "|";
}

}  // namespace

namespace erase {

std::expected<void, StoreError> remember_color(store::WriteTx& tx, std::int64_t account) {
  const store::Connection& conn = tx.conn();
  ORVEL_TRY(auto st, conn.prepare("SELECT address, color_hue FROM v_account WHERE id = ?1"));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY(bool row, st.step());
  if (!row) return {};
  const std::string address = st.column_text(0);
  const std::int64_t hue = st.column_int64(1);

  ORVEL_TRY(auto stored, store::settings::read(conn, "global", kEraseColorsKey));
  auto colors = nlohmann::json::object();
  if (stored && stored->is_object()) colors = std::move(*stored);
  colors[base::unicode_lower(address, base::IllFormedUtf8::kKeep)] = hue;
  // The kept colours are a bookkeeping row outside the catalogue, written
  // in the erase's own transaction; no undo may bring an erased account's colour back.
  // An address that is not UTF-8 cannot be a JSON key; its colour is simply not kept.
  std::string text;
  try {
    text = colors.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  ORVEL_TRY_VOID(store::settings::put(conn, "global", kEraseColorsKey, text, tx.now()));
  return {};
}

std::expected<void, StoreError> erase_setting_history(store::WriteTx& tx, std::int64_t account) {
  const store::Connection& conn = tx.conn();
  // Actions whose every effect is one of this account's settings go with them.
  return actions::journal::forget_settings(conn, erase_history_prefix(account));
}

}  // namespace erase

std::expected<void, ApiError> EraseCoordinator::delete_rows(std::int64_t job,
                                                            std::int64_t account) const {
  const std::vector<Hook> hooks = ordered_hooks();
  return queries::write_job<void>(db_, [&](store::WriteTx& tx) -> std::expected<void, ApiError> {
    const auto store_step =
        [](std::expected<void, StoreError> done) -> std::expected<void, ApiError> {
      if (!done) return std::unexpected(store::to_api_error(done.error()));
      return {};
    };
    ORVEL_TRY_VOID(store_step(erase::remember_color(tx, account)));
    // The erase drops every row of the account's scope, bookkeeping keys included, and must
    // not be journaled for undo; the settings patch works key by key.
    ORVEL_TRY_VOID(
        store_step(store::settings::erase(tx.conn(), erase_setting_scope(account), std::nullopt)));
    ORVEL_TRY_VOID(store_step(erase::erase_setting_history(tx, account)));
    // What a clean resync parked for the account waits for messages that never come back.
    ORVEL_TRY_VOID(resync::forget_account(tx, account));
    tx.changed(store::Topic::kSetting);
    for (const auto& [owner, hook] : hooks) {
      // No hook is skipped: a subsystem that cannot let go of the account keeps all of it,
      // and the next run calls every hook again.
      if (auto erased = hook->erase_account(tx, kernel::AccountId{account}); !erased) {
        log::warn(log_target::kErase, "erase hook failed",
                  {{"owner", owner}, {"code", contract::error::camel_name(erased.error().code)}});
        return std::unexpected(std::move(erased.error()));
      }
    }
    ORVEL_TRY(auto images, sync::release_image_claims(tx, kernel::AccountId{account}));
    log::debug(log_target::kErase, "image claims released",
               {{"account", account}, {"images", images}});
    ORVEL_TRY_MAP(auto rows,
                  store::erase::delete_account_rows(tx, account, tx.context().vector_ready),
                  store::to_api_error);
    ORVEL_TRY_MAP(auto swept, store::erase::sweep(tx), store::to_api_error);
    ORVEL_TRY_VOID(store_step(erase::set_step(tx, job, erase::Step::kRowsDeleted)));
    tx.changed_id(store::Topic::kAccount, std::to_string(account));
    tx.changed_account(account);
    log::info(log_target::kErase, "account rows erased",
              {{"account", account}, {"fts", rows.fts_rows}, {"blobs", swept.blobs}});
    return {};
  });
}

}  // namespace orvel::runtime
