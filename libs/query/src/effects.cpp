// The query library's effect functions and revert writers, and its share of the account
// erase.
#include "orvel/query/effects.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/effect_ctx.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/view_answers.h"
#include "orvel/query/saved.h"
#include "orvel/query/views.h"
#include "orvel/store/api_error.h"
#include "orvel/store/field_version.h"
#include "orvel/store/meta.h"
#include "orvel/store/vector_index.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::query {

namespace effects {
namespace {

constexpr std::string_view kRegistrar = "orvel-query";
using Tag = contract::actions::ActionKindTag;

ApiResult<void> view_effect(store::WriteTx& tx, const actions::EffectCtx& ctx,
                            const actions::ResolvedTarget& /*target*/,
                            const contract::actions::ActionKind& kind, kernel::EffectLog& log) {
  const auto* edit = std::get_if<contract::actions::kind::ViewEdit>(&kind);
  if (!edit) return {};
  ORVEL_TRY_VOID(views::apply_edit(tx, edit->edit, ctx.now, log));
  return {};
}

ApiResult<void> saved_search_effect(store::WriteTx& tx, const actions::EffectCtx& ctx,
                                    const actions::ResolvedTarget& /*target*/,
                                    const contract::actions::ActionKind& kind,
                                    kernel::EffectLog& log) {
  const auto* edit = std::get_if<contract::actions::kind::SavedSearchEdit>(&kind);
  if (!edit) return {};
  if (ctx.origin != contract::enums::Origin::kUser) {
    return std::unexpected(ApiError(contract::error::ErrorCode::kPermissionDenied,
                                    "saved searches are changed by the user only"));
  }
  return saved::apply_edit(tx, edit->edit, log);
}

}  // namespace

void register_effects(kernel::EffectRegistry& registry,
                      std::shared_ptr<const kernel::ViewAnswers> answers) {
  registry.add_hook(Tag::kViewEdit, std::string(kRegistrar), &view_effect);
  registry.register_revert("view_def", std::string(kRegistrar),
                           [answers = std::move(answers)](store::WriteTx& tx, std::string_view key,
                                                          std::string_view field,
                                                          std::optional<std::string_view> before) {
                             return views::revert(tx, key, field, before, answers.get());
                           });
  registry.add_hook(Tag::kSavedSearchEdit, std::string(kRegistrar), &saved_search_effect);
  registry.register_revert("saved_search", std::string(kRegistrar), &saved::revert);
}

}  // namespace effects

namespace erase {
namespace {

// The scope without the account, compactly written; none when the text is no array of
// account ids (such a scope is left as it is). Read as the views read it: nlohmann alone
// would take a scope behind a byte-order mark, which the views treat as no scope at all.
std::optional<std::string> scope_without(std::string_view text, std::int64_t account) {
  auto parsed = contract::parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& id : *parsed) {
    const auto value = contract::json_i64(id);
    if (!value) return std::nullopt;
    if (*value != account) kept.push_back(*value);
  }
  return kept.dump();
}

// A field of a view that an action journaled gets a new version with no writing action.
ApiResult<void> written_by_erase(const store::Connection& conn, std::int64_t view,
                                 std::string_view field) {
  const store::FieldKey key{"view_def", std::to_string(view), std::string(field)};
  auto known = store::field_version::get(conn, key);
  if (!known) return std::unexpected(sql::sql_err(known.error()));
  if (!*known) return {};
  auto bumped = store::field_version::bump(conn, key, std::nullopt);
  if (!bumped) return std::unexpected(sql::sql_err(bumped.error()));
  return {};
}

ApiResult<void> rescope(store::WriteTx& tx, std::string_view table, std::int64_t account) {
  const auto& conn = tx.conn();
  const bool views = table == "view_def";
  // The table name is one of two constants, never outside input.
  ORVEL_TRY(auto st,
            sqlx::query(conn, std::string("SELECT id, account_scope_json FROM ") +
                                  std::string(table) + " WHERE account_scope_json IS NOT NULL"));
  std::vector<std::pair<std::int64_t, std::string>> rewrites;
  // Views already emptied by an earlier erase: one shown again since is hidden again.
  std::vector<std::int64_t> emptied;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    const auto stored = st.column_text(1);
    auto scope = scope_without(stored, account);
    if (scope && *scope != stored) rewrites.emplace_back(st.column_int64(0), std::move(*scope));
    if (views && scope && *scope == stored && *scope == "[]") emptied.push_back(st.column_int64(0));
  }
  for (const auto id : emptied) {
    ORVEL_TRY(auto shown, sqlx::one_int(conn, "SELECT visible FROM view_def WHERE id = ?1", id));
    if (shown.value_or(0) == 0) continue;
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE view_def SET visible = 0 WHERE id = ?1", id));
    ORVEL_TRY_VOID(written_by_erase(conn, id, "visible"));
  }
  for (const auto& [id, scope] : rewrites) {
    ORVEL_TRY_VOID(sqlx::run(
        conn,
        std::string("UPDATE ") + std::string(table) + " SET account_scope_json = ?2 WHERE id = ?1",
        id, scope));
    if (!views) continue;  // a saved search's journaled row holds no scope
    // The view's journaled row, and its visibility, now hold what no action wrote: an undo
    // of an earlier edit must leave them alone rather than bring the erased account back.
    ORVEL_TRY_VOID(written_by_erase(conn, id, "row"));
    if (scope == "[]") {
      ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE view_def SET visible = 0 WHERE id = ?1", id));
      ORVEL_TRY_VOID(written_by_erase(conn, id, "visible"));
    }
  }
  return {};
}

}  // namespace

ApiResult<void> erase_account(store::WriteTx& tx, contract::ids::AccountId account) {
  const auto& conn = tx.conn();
  const std::int64_t id = account.value();
  ORVEL_TRY(auto ids,
            sqlx::ints(conn, "SELECT id FROM embedding_record WHERE account_id = ?1", id));
  if (!ids.empty() && tx.context().vector_ready) {
    for (const auto record : ids) {
      ORVEL_TRY_VOID_MAP(store::vec::remove(conn, record), store::to_api_error);
    }
  }
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM embedding_record WHERE account_id = ?1", id));
  ORVEL_TRY_VOID(rescope(tx, "view_def", id));
  ORVEL_TRY_VOID(rescope(tx, "saved_search", id));
  // Whether a conversation's older history was looked at means nothing once its account
  // is gone, and the marks would otherwise outlive it for good.
  ORVEL_TRY_VOID_MAP(
      store::meta::erase_selected(
          conn, "SELECT 'history.checked:' || id FROM v_conversation WHERE account_id = ?1",
          store::SqlValue(id)),
      sql::sql_err);
  return {};
}

}  // namespace erase

std::expected<void, kernel::ApiError> QueryErase::erase_account(store::WriteTx& tx,
                                                                kernel::AccountId account) {
  return erase::erase_account(tx, account);
}

}  // namespace orvel::query
