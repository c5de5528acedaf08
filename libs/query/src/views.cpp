// The views catalogue: view_def rows, their keys, view objects and custom-view predicates.
#include "orvel/query/views.h"

#include <nlohmann/json.hpp>

#include "db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "suggestion.h"

// A journaled view_def row, under its column names; keys outside them are skipped.
namespace orvel::contract {
// These names have to stay the same as the keys ViewRow::to_json_text writes, because
// from_json_text reads that text back through this record. The fields marked optional are the ones
// to_json_text may write as null.
template <>
struct TypeOf<query::views::ViewRow> {
  static const TypeInfo& get() {
    using R = query::views::ViewRow;
    static const TypeInfo info =
        RecordBuilder<R>("ViewRow")
            .field("id", &R::id)
            .field("kind", &R::kind)
            .field("key", &R::key, Presence::kOptional)
            .field("name", &R::name)
            .field("ord", &R::ord)
            .field("visible", &R::visible)
            .field("prompt", &R::prompt, Presence::kOptional)
            .field("rule", &R::rule, Presence::kOptional)
            .field("rule_ast_json", &R::rule_ast_json, Presence::kOptional)
            .field("account_scope_json", &R::account_scope_json, Presence::kOptional)
            .field("activated_at", &R::activated_at, Presence::kOptional)
            .field("created_at", &R::created_at)
            .field("icon", &R::icon, Presence::kOptional)
            .unpublished()
            .build();
    return info;
  }
};
}  // namespace orvel::contract

namespace orvel::query {

namespace {

using contract::ids::AccountId;
using contract::ids::ViewId;
using contract::types::query::ViewDefKind;
using db::StoreResult;

// The column order is shared by three places: the SELECTs, read_row, which reads by position from
// 0, and put_row, which binds by position from 1. So icon is column 12 in read_row and parameter
// 13 in put_row. A column added or moved here has to be changed in both, and in the VALUES list.
constexpr const char* kColumns =
    "id, kind, key, name, ord, visible, prompt, rule, rule_ast_json, account_scope_json, "
    "activated_at, created_at, icon";

views::ViewRow read_row(const store::Statement& st) {
  views::ViewRow row;
  row.id = st.column_int64(0);
  row.kind = st.column_text(1);
  row.key = db::opt_text(st, 2);
  row.name = st.column_text(3);
  row.ord = st.column_int64(4);
  row.visible = st.column_int64(5) != 0;
  row.prompt = db::opt_text(st, 6);
  row.rule = db::opt_text(st, 7);
  row.rule_ast_json = db::opt_text(st, 8);
  row.account_scope_json = db::opt_text(st, 9);
  row.activated_at = db::opt_int(st, 10);
  row.created_at = st.column_int64(11);
  row.icon = db::opt_text(st, 12);
  return row;
}

// Steps the statement to its end. No rows gives an empty vector, and a failing step returns its
// error in place of the rows read so far.
StoreResult<std::vector<views::ViewRow>> read_rows(store::Statement& st) {
  std::vector<views::ViewRow> rows;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    rows.push_back(read_row(st));
  }
  return rows;
}

bool is_system(const views::ViewRow& row) { return row.kind == "system"; }

// An empty optional is written as an explicit null, so the key is present either way.
template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) {
    out[key] = *value;
  } else {
    out[key] = nullptr;
  }
}

}  // namespace

// The wire form for clients, in camelCase, unlike the column names of ViewRow::to_json_text. An
// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the output.
void to_json(nlohmann::ordered_json& out, const ViewDef& view) {
  out = nlohmann::ordered_json::object();
  out["viewId"] = view.view_id.value();
  out["key"] = view.key;
  out["kind"] = *contract::to_value(view.kind);
  put_optional(out, "name", view.name);
  put_optional(out, "nameKey", view.name_key);
  put_optional(out, "icon", view.icon);
  out["visible"] = view.visible;
  out["order"] = view.order;
  put_optional(out, "prompt", view.prompt);
  put_optional(out, "rule", view.rule);
  // No scope is null and an empty scope is [], so a reader can tell the two apart.
  if (view.account_ids) {
    auto ids = nlohmann::ordered_json::array();
    for (const auto& id : *view.account_ids) ids.push_back(id.value());
    out["accountIds"] = std::move(ids);
  } else {
    out["accountIds"] = nullptr;
  }
  out["active"] = view.active;
}

namespace views {

// A system row with key "aside" gives "aside"; a rule row with id 7 gives "v:7". A key stored on a
// row that is not a system one is ignored, and a system row without a key falls back to the id
// form too.
std::string ViewRow::view_key() const {
  if (is_system(*this) && key) return *key;
  return "v:" + std::to_string(id);
}

// Gives nullopt both for a row without a scope and for scope text that does not parse; a caller
// can't tell which it was.
std::optional<std::vector<AccountId>> ViewRow::account_ids() const {
  if (!account_scope_json) return std::nullopt;
  auto ids = contract::from_text<std::vector<AccountId>>(*account_scope_json);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

ViewDef ViewRow::to_dto() const {
  const bool system = is_system(*this);
  ViewDef out;
  out.view_id = ViewId(id);
  out.key = view_key();
  if (system) {
    // These three system keys are reported as manual. The test uses out.key, so a system row
    // without a key, which has the "v:" form, stays kSystem.
    const bool manual = out.key == "aside" || out.key == "gated" || out.key == "blocked";
    out.kind = manual ? ViewDefKind::kManual : ViewDefKind::kSystem;
  } else {
    out.kind = kind == "prompt" ? ViewDefKind::kPrompt : ViewDefKind::kRule;
  }
  // A keyed system view carries a translation key, such as "views.system.aside", and leaves name
  // unset. The others, a system row without a key included, carry the stored name.
  if (system && key) {
    out.name_key = "views.system." + *key;
  } else {
    out.name = name;
  }
  out.icon = icon;
  out.visible = visible;
  // ord is a signed 64-bit value in the row but 32-bit unsigned here. Values outside that range
  // become 0 instead of wrapping: 4294967295 is kept, while -1 and 4294967296 both give 0.
  out.order = ord >= 0 && ord <= 4'294'967'295 ? static_cast<std::uint32_t>(ord) : 0;
  out.prompt = prompt;
  out.rule = rule;
  out.account_ids = account_ids();
  // activated_at matters for prompt views alone; system and rule views are reported active whether
  // or not it is set.
  out.active = kind == "prompt" ? activated_at.has_value() : true;
  return out;
}

// The stored kind is passed on as it is, and from_def decides whether the row makes a custom view.
// An empty result means it does not, and custom_views leaves such a row out.
std::optional<core::view::CustomView> ViewRow::custom_view(
    const core::search::TimeContext& time) const {
  return core::view::CustomView::from_def(ViewId(id), kind, rule, account_ids(),
                                          activated_at.has_value(), visible, time);
}

std::string ViewRow::to_json_text() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["kind"] = kind;
  put_optional(out, "key", key);
  out["name"] = name;
  out["ord"] = ord;
  out["visible"] = visible;
  put_optional(out, "prompt", prompt);
  put_optional(out, "rule", rule);
  put_optional(out, "rule_ast_json", rule_ast_json);
  put_optional(out, "account_scope_json", account_scope_json);
  put_optional(out, "activated_at", activated_at);
  out["created_at"] = created_at;
  put_optional(out, "icon", icon);
  // A row kept from an older store or a restored copy may hold text that is not UTF-8; the
  // journal takes it with replacement characters rather than failing the edit.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A failed read becomes nullopt and its reason is dropped.
std::optional<ViewRow> ViewRow::from_json_text(std::string_view text) {
  auto read = contract::from_text<ViewRow>(text);
  return read ? std::optional(std::move(*read)) : std::nullopt;
}

// The id breaks ties between equal ord values, so the order is the same on every read; list_for
// and custom_views pass it on. The lambda is there so that ORVEL_TRY can leave early with a store
// error, which db::mapped then turns into the ApiResult.
ApiResult<std::vector<ViewRow>> list(const store::Connection& conn) {
  return db::mapped([&]() -> StoreResult<std::vector<ViewRow>> {
    ORVEL_TRY(auto st, conn.prepare_cached(std::string("SELECT ") + kColumns +
                                           " FROM view_def ORDER BY ord, id"));
    return read_rows(st);
  }());
}

// One row by id, on a statement prepared for the call: the connection's cache is kept for
// the list reads.
ApiResult<std::optional<ViewRow>> get(const store::Connection& conn, ViewId id) {
  return db::mapped([&]() -> StoreResult<std::optional<ViewRow>> {
    ORVEL_TRY(auto st,
              db::bound(conn, std::string("SELECT ") + kColumns + " FROM view_def WHERE id = ?1",
                        {id.value()}, db::Prepare::kFresh));
    ORVEL_TRY(auto rows, read_rows(st));
    // An unknown id is a successful result holding nullopt, not an error.
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }());
}

// Narrows each scoped view to the accounts the filter allows. With a filter that allows account 2,
// a view scoped to 1 and 2 is returned with scope 2, and a view scoped to 1 is dropped. Views
// without a scope pass unchanged, and a filter for all accounts leaves every scope as stored.
ApiResult<std::vector<ViewDef>> list_for(const store::Connection& conn,
                                         const store::AccountFilter& filter) {
  ORVEL_TRY(auto rows, list(conn));
  std::vector<ViewDef> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    ViewDef view = row.to_dto();
    if (view.account_ids && !filter.is_all()) {
      std::vector<AccountId> kept;
      for (const auto& id : *view.account_ids) {
        if (filter.allows(id.value())) kept.push_back(id);
      }
      if (kept.empty()) continue;
      view.account_ids = std::move(kept);
    }
    out.push_back(std::move(view));
  }
  return out;
}

ApiResult<std::vector<ViewDef>> list_for_clients(const store::Connection& conn,
                                                 const store::AccountFilter& filter) {
  ORVEL_TRY(auto views, list_for(conn, filter));
  std::vector<ViewDef> out;
  out.reserve(views.size() + 1);
  // The "all" view is built here, not read from a row, so it takes id 0. It goes in first, ahead
  // of the order list gives, and like a keyed system view it has a name_key and no name.
  ViewDef all;
  all.view_id = ViewId(0);
  all.key = "all";
  all.kind = ViewDefKind::kSystem;
  all.name_key = "views.all";
  all.icon = "stacks";
  all.visible = true;
  all.active = true;
  out.push_back(std::move(all));
  for (auto& view : views) {
    // Only system rows can match these keys, as to_dto gives the other rows a key starting with
    // "v:".
    if (view.key != "blocked" && view.key != "spam") out.push_back(std::move(view));
  }
  return out;
}

ApiResult<std::vector<core::view::CustomView>> custom_views(const store::Connection& conn,
                                                            const core::search::TimeContext& time) {
  ORVEL_TRY(auto rows, list(conn));
  std::vector<core::view::CustomView> out;
  for (const auto& row : rows) {
    if (auto custom = row.custom_view(time)) out.push_back(std::move(*custom));
  }
  return out;
}

// OR REPLACE deletes a row with the same id and inserts this one whole, so each column has to be
// bound, created_at included; nothing of the old row is carried over.
ApiResult<void> put_row(const store::Connection& conn, const ViewRow& row) {
  return db::mapped([&]() -> StoreResult<void> {
    ORVEL_TRY(auto st, conn.prepare(std::string("INSERT OR REPLACE INTO view_def(") + kColumns +
                                    ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)"));
    // Binds NULL for an empty optional, which read_row's opt_text counterpart reads from the same
    // column. The index counts from 1.
    auto text = [&](int index, const std::optional<std::string>& value) {
      return value ? st.bind(index, *value) : st.bind_null(index);
    };
    auto integer = [&](int index, const std::optional<std::int64_t>& value) {
      return value ? st.bind(index, *value) : st.bind_null(index);
    };
    ORVEL_TRY_VOID(st.bind(1, row.id));
    ORVEL_TRY_VOID(st.bind(2, row.kind));
    ORVEL_TRY_VOID(text(3, row.key));
    ORVEL_TRY_VOID(st.bind(4, row.name));
    ORVEL_TRY_VOID(st.bind(5, row.ord));
    ORVEL_TRY_VOID(st.bind(6, std::int64_t{row.visible ? 1 : 0}));
    ORVEL_TRY_VOID(text(7, row.prompt));
    ORVEL_TRY_VOID(text(8, row.rule));
    ORVEL_TRY_VOID(text(9, row.rule_ast_json));
    ORVEL_TRY_VOID(text(10, row.account_scope_json));
    ORVEL_TRY_VOID(integer(11, row.activated_at));
    ORVEL_TRY_VOID(st.bind(12, row.created_at));
    ORVEL_TRY_VOID(text(13, row.icon));
    return st.run();
  }());
}

// Each way the parameters can fall short gives nullopt: no action object, no "view" entry, an
// entry that is not a string, or a string that is no known Category.
std::optional<contract::enums::Category> suggested_view(std::string_view params_json) {
  auto payload = suggestion::action_object(std::string(params_json));
  if (!payload) return std::nullopt;
  auto view = payload->find("view");
  if (view == payload->end() || !view->is_string()) return std::nullopt;
  auto category = contract::from_value<contract::enums::Category>(*view);
  if (!category) return std::nullopt;
  return *category;
}

}  // namespace views

}  // namespace orvel::query
