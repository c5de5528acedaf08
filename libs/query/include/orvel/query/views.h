// The views catalogue: the eleven built-in views and the user's prompt and rule views, one
// row each in view_def. Rows turn into the view objects the operations return, into view
// keys ("primary", "v:12") that lists and counts name, and into the predicates of
// custom views.
//
//   auto defs = views::list_for(conn, filter);            // every view the caller may see
//   auto custom = views::custom_views(conn, time);        // rule and prompt predicates
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/view_edits.h"
#include "orvel/core/search.h"
#include "orvel/core/view_lists.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::kernel {
class EffectLog;
class ViewAnswers;
}  // namespace orvel::kernel
namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::query {

// A view object as the view operations return it.
struct ViewDef {
  contract::ids::ViewId view_id;
  std::string key;
  contract::types::query::ViewDefKind kind{};
  std::optional<std::string> name;
  std::optional<std::string> name_key;
  std::optional<std::string> icon;
  bool visible = false;
  std::uint32_t order = 0;
  std::optional<std::string> prompt;
  std::optional<std::string> rule;
  std::optional<std::vector<contract::ids::AccountId>> account_ids;
  bool active = false;
  friend bool operator==(const ViewDef&, const ViewDef&) = default;
};

// Members in order, absent ones as null.
void to_json(nlohmann::ordered_json& out, const ViewDef& view);

namespace views {

// One stored row of view_def.
struct ViewRow {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> key;
  std::string name;
  std::int64_t ord = 0;
  bool visible = false;
  std::optional<std::string> prompt;
  std::optional<std::string> rule;
  std::optional<std::string> rule_ast_json;
  std::optional<std::string> account_scope_json;
  std::optional<std::int64_t> activated_at;
  std::int64_t created_at = 0;
  std::optional<std::string> icon;
  friend bool operator==(const ViewRow&, const ViewRow&) = default;

  // The built-in key of a system row, else "v:" and the id.
  [[nodiscard]] std::string view_key() const;
  // The parsed account scope; none when NULL or unreadable.
  [[nodiscard]] std::optional<std::vector<contract::ids::AccountId>> account_ids() const;
  [[nodiscard]] ViewDef to_dto() const;
  [[nodiscard]] std::optional<core::view::CustomView> custom_view(
      const core::search::TimeContext& time) const;
  // The journal form: all thirteen columns under their names, null when absent.
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] static std::optional<ViewRow> from_json_text(std::string_view text);
};

// Every row in the user's order (ord, then id).
[[nodiscard]] ApiResult<std::vector<ViewRow>> list(const store::Connection& conn);
[[nodiscard]] ApiResult<std::optional<ViewRow>> get(const store::Connection& conn,
                                                    contract::ids::ViewId id);
// The views a caller sees: scoped views narrowed to the caller's accounts, those left
// without any dropped; hidden views kept.
[[nodiscard]] ApiResult<std::vector<ViewDef>> list_for(const store::Connection& conn,
                                                       const store::AccountFilter& filter);
// For MCP clients and workflows: the All pseudo-view first, Spam and Blocked left out.
[[nodiscard]] ApiResult<std::vector<ViewDef>> list_for_clients(const store::Connection& conn,
                                                               const store::AccountFilter& filter);
[[nodiscard]] ApiResult<std::vector<core::view::CustomView>> custom_views(
    const store::Connection& conn, const core::search::TimeContext& time);
// Writes a whole row (insert or replace); writer jobs only.
[[nodiscard]] ApiResult<void> put_row(const store::Connection& conn, const ViewRow& row);
// The category a suggestion's parameters name under "view", when it is one.
[[nodiscard]] std::optional<contract::enums::Category> suggested_view(std::string_view params_json);

// ---- edits (journaled viewEdit actions), reverts and activation; writer only ----------------

// The subject of a reclassification job that answers a prompt view for one message:
// "view:12:msg:3456". The classifier reads it back.
[[nodiscard]] std::string reclassify_subject(std::int64_t view_id, std::int64_t message_id);
// Checks a user view's input; the diagnostic predicate JSON of a rule view (none for a
// prompt view, or when it cannot be written).
[[nodiscard]] ApiResult<std::optional<std::string>> validate_input(
    const contract::types::query::ViewDefInput& input);
// Applies one edit at the action's time, appending its field effects (entity "view_def");
// the id of the view created, changed, deleted or shown, the first reordered id (0 for none).
[[nodiscard]] ApiResult<std::int64_t> apply_edit(store::WriteTx& tx,
                                                 const contract::types::query::ViewEdit& edit,
                                                 std::int64_t now, kernel::EffectLog& log);
// The revert writer of entity "view_def": puts one journaled field back. A prompt put back
// under an older activation drops the answers through `answers`; without them that revert
// is refused (INTERNAL "view answers not wired") and writes nothing.
[[nodiscard]] ApiResult<void> revert(store::WriteTx& tx, std::string_view entity_key,
                                     std::string_view field, std::optional<std::string_view> before,
                                     const kernel::ViewAnswers* answers = nullptr);
// Activates a prompt view that is not active (its old answers dropped through `answers`,
// refused as revert is without them); any other view is returned unchanged. NOT_FOUND "view
// not found".
[[nodiscard]] ApiResult<ViewRow> activate(store::WriteTx& tx, contract::ids::ViewId id,
                                          std::int64_t now, const kernel::ViewAnswers* answers);

// Queues one reclassification job in the caller's transaction: its subject, priority and
// input version.
using Enqueue = std::function<ApiResult<void>(store::WriteTx&, std::string_view subject,
                                              std::uint8_t priority, std::int64_t input_version)>;
struct Activation {
  ViewDef view;
  std::uint32_t jobs_enqueued = 0;
};
// Most messages one activation queues for reclassification.
inline constexpr std::int64_t kReclassifyLimit = 500;
// The write job of view.activate: activates the view and, given an enqueuer, queues the
// newest incoming inbox messages of the accounts both the caller and the view may see.
[[nodiscard]] ApiResult<Activation> activation_job(store::WriteTx& tx,
                                                   const store::AccountFilter& caller,
                                                   contract::ids::ViewId id, std::int64_t now,
                                                   const Enqueue* enqueue,
                                                   const kernel::ViewAnswers* answers);

}  // namespace views

}  // namespace orvel::query
