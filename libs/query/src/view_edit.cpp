// Editing the views: the four journaled edits of a viewEdit action with the field effects
// undo puts back, the revert writer of "view_def", and the activation of prompt views with
// the reclassification of recent inbox mail.
#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/core/view.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/view_answers.h"
#include "orvel/query/views.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::query::views {
namespace {

namespace cq = contract::types::query;
using contract::error::ErrorCode;
using contract::ids::AccountId;
using contract::ids::ViewId;

// Stored with every journal entry push_effect writes and matched again by next_view_id, so a
// changed text would hide the older entries from the search for a free id.
constexpr std::string_view kEntity = "view_def";
// The refusal text in validate_input spells this limit out as "1-80", so the two change together.
constexpr std::size_t kMaxViewName = 80;

ApiError view_error(ErrorCode code, const char* message) { return ApiError(code, message); }
ApiError view_not_found() { return view_error(ErrorCode::kNotFound, "view not found"); }

// Trimmed text; an optional text that trims to nothing counts as absent.
std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }
std::optional<std::string> trimmed_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto out = trimmed(std::string_view(*text));
  if (out.empty()) return std::nullopt;
  return out;
}

// revert compares a journaled "visible" value with exactly these two words and refuses any other
// text.
const char* bool_text(bool value) { return value ? "true" : "false"; }

// The JSON array of the input's accounts; none when absent or empty (every account).
std::optional<std::string> scope_json(const std::optional<std::vector<AccountId>>& ids) {
  if (!ids || ids->empty()) return std::nullopt;
  auto text = contract::to_text(*ids);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void touch(store::WriteTx& tx, std::int64_t id) {
  tx.changed_id(contract::enums::Topic::kView, std::to_string(id));
}

// Turns an absent row into kNotFound, so callers hold a real row before they write anything. A
// failed read is passed on as its own error.
ApiResult<ViewRow> must_get(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto row, get(conn, ViewId(id)));
  if (!row) return std::unexpected(view_not_found());
  return std::move(*row);
}

bool is_builtin(const ViewRow& row) { return row.kind == "system"; }

// One past every id a view, a membership or a journal entry of a view ever named, so that
// an old undo or a leftover membership never meets a newer view. The journal's numeric-key
// index leaves label effects out; naming them lets the planner use it.
ApiResult<std::int64_t> next_view_id(const store::Connection& conn) {
  // Each inner COALESCE matters: SQLite's MAX with several arguments yields NULL as soon as one of
  // them is NULL, so a single empty table would hide the other two. Entity keys are cast because
  // the journal holds them as text, where "9" sorts above "12".
  ORVEL_TRY(
      auto top,
      sqlx::one_int(conn,
                    "SELECT MAX((SELECT COALESCE(MAX(id), 0) FROM view_def), "
                    "(SELECT COALESCE(MAX(view_id), 0) FROM v_view_membership), "
                    "(SELECT COALESCE(MAX(CAST(entity_key AS INTEGER)), 0) FROM v_action_effect "
                    "WHERE entity = ?1 AND entity <> 'message_label'))",
                    kEntity));
  // With the largest id taken there is none left to give; one past it would wrap around.
  if (top.value_or(0) == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(sql::sql_err(store::StoreError::query("no view id left")));
  }
  // With 7 the largest id in view_def, 9 in the memberships and 12 in the journal, the next view
  // gets 13. With nothing recorded anywhere it gets 1.
  return top.value_or(0) + 1;
}

// An absent `before` means the edit created the view, an absent `after` that it deleted it. revert
// reads `before` back by field: "true" or "false" for visible, a decimal number for ord, the row's
// JSON for row. A new field or a changed text form needs its matching branch there.
void push_effect(kernel::EffectLog& log, std::int64_t id, std::string field,
                 std::optional<std::string> before, std::optional<std::string> after) {
  log.push({std::string(kEntity), std::to_string(id), std::move(field), std::move(before),
            std::move(after)});
}

// Validates and picks the position and id before the first write, so refused input leaves the
// table and the log untouched. The single "row" effect has no `before`, which makes its undo a
// delete.
ApiResult<std::int64_t> create(store::WriteTx& tx, const cq::ViewDefInput& input, std::int64_t now,
                               kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto diagnostic, validate_input(input));
  // New views go to the end: after a highest ord of 4 comes 5, and an empty table starts at 1.
  ORVEL_TRY(auto ord, sqlx::one_int(conn, "SELECT COALESCE(MAX(ord), 0) + 1 FROM view_def"));
  ORVEL_TRY(auto id, next_view_id(conn));
  const bool prompt = input.kind == cq::ViewDefKind::kPrompt;
  ViewRow row;
  row.id = id;
  row.kind = prompt ? "prompt" : "rule";
  row.key = "v:" + std::to_string(id);
  row.name = trimmed(input.name);
  row.ord = ord.value_or(1);
  row.visible = input.visible.value_or(true);
  // A prompt view starts without activated_at and waits for activate(). A rule view needs no
  // answers, so it counts as active from its creation and keeps the JSON of its compiled rule.
  if (prompt) {
    row.prompt = trimmed_opt(input.prompt);
  } else {
    row.rule = trimmed_opt(input.rule);
    row.rule_ast_json = std::move(diagnostic);
    row.activated_at = now;
  }
  row.account_scope_json = scope_json(input.account_ids);
  row.created_at = now;
  row.icon = trimmed_opt(input.icon);
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO view_def(id, kind, key, name, ord, visible, created_at) "
                           "VALUES(?1, ?2, NULL, ?3, ?4, ?5, ?6)",
                           row.id, row.kind, row.name, row.ord, std::int64_t{row.visible ? 1 : 0},
                           now));
  ORVEL_TRY_VOID(put_row(conn, row));
  push_effect(log, id, "row", std::nullopt, row.to_json_text());
  return id;
}

// Works on a copy of the stored row and compares the two at the end, so what was really altered
// decides what is written and journaled.
ApiResult<std::int64_t> change(store::WriteTx& tx, const cq::ViewDefInput& input, std::int64_t id,
                               std::int64_t now, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto old, must_get(conn, id));
  ViewRow row = old;
  // An absent flag keeps the current visibility here, whereas create() takes it as visible.
  if (input.visible) row.visible = *input.visible;
  // Built-in views must branch off before validate_input, which refuses the system kind.
  if (is_builtin(old)) {
    // A built-in view keeps its name and kind; only its pill's visibility and icon change.
    if (input.icon) row.icon = trimmed_opt(input.icon);
  } else {
    ORVEL_TRY(auto diagnostic, validate_input(input));
    const bool prompt = input.kind == cq::ViewDefKind::kPrompt;
    row.kind = prompt ? "prompt" : "rule";
    row.name = trimmed(input.name);
    // For a custom view the input replaces the whole definition: a missing icon clears the stored
    // one, and missing accounts widen the view to every account.
    row.icon = trimmed_opt(input.icon);
    row.account_scope_json = scope_json(input.account_ids);
    if (prompt) {
      row.prompt = trimmed_opt(input.prompt);
      row.rule = std::nullopt;
      row.rule_ast_json = std::nullopt;
      // Answers were given to the old question: a new one must be activated again.
      if (old.kind != "prompt" || old.prompt != row.prompt) row.activated_at = std::nullopt;
    } else {
      row.rule = trimmed_opt(input.rule);
      row.rule_ast_json = std::move(diagnostic);
      row.prompt = std::nullopt;
      // A view that already has an activation time keeps it; a prompt view turned into a rule
      // before it was ever activated gets one now.
      if (!row.activated_at) row.activated_at = now;
    }
  }
  // An edit that changes nothing writes no row and logs no effect, though apply_edit still
  // announces the id.
  if (row == old) return id;
  ORVEL_TRY_VOID(put_row(conn, row));
  if (row.visible != old.visible) {
    push_effect(log, id, "visible", bool_text(old.visible), bool_text(row.visible));
  }
  // Visibility has its own effect, so it is masked out before the rest is compared. A pure toggle
  // logs just "visible"; a rename together with a toggle logs "visible" and "row".
  ViewRow same_visibility = row;
  same_visibility.visible = old.visible;
  if (same_visibility != old) push_effect(log, id, "row", old.to_json_text(), row.to_json_text());
  return id;
}

// The row is read before the delete because its JSON in the journal is what undo restores the view
// from.
ApiResult<std::int64_t> remove(store::WriteTx& tx, std::int64_t id, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto old, must_get(conn, id));
  if (is_builtin(old)) {
    return std::unexpected(
        view_error(ErrorCode::kValidationFailed, "system views cannot be deleted"));
  }
  // Memberships stay: undo brings the view back with its answers, and its id is never
  // handed to another view.
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM view_def WHERE id = ?1", id));
  push_effect(log, id, "row", old.to_json_text(), std::nullopt);
  return id;
}

// Puts the listed views first in the given order, then the others in the order list() returned
// them, and numbers the result from 1. If views 1, 2, 3, 4 hold ord 1 to 4, the ids [3, 1] give 3,
// 1, 2, 4: three views are updated and journaled, and view 4 keeps its place.
ApiResult<std::int64_t> reorder(store::WriteTx& tx, const std::vector<ViewId>& ids,
                                kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto rows, list(conn));
  std::set<std::int64_t> seen;
  for (const auto& id : ids) {
    const bool exists =
        std::ranges::any_of(rows, [&](const ViewRow& row) { return row.id == id.value(); });
    // The whole list is checked before the first update. insert() reports false for an id met
    // before, which catches duplicates, and the filled set later tells which views were not
    // listed.
    if (!exists || !seen.insert(id.value()).second) {
      return std::unexpected(
          view_error(ErrorCode::kValidationFailed, "reorder ids must be distinct existing views"));
    }
  }
  // Points into `rows`, which must not grow or be reassigned while this list is in use.
  std::vector<const ViewRow*> order;
  order.reserve(rows.size());
  for (const auto& id : ids) {
    order.push_back(
        &*std::ranges::find_if(rows, [&](const ViewRow& row) { return row.id == id.value(); }));
  }
  for (const auto& row : rows) {
    if (!seen.contains(row.id)) order.push_back(&row);
  }
  std::int64_t number = 1;
  for (const auto* row : order) {
    // The updates run one by one, so two views can share an ord in between: moving 3 to the front
    // gives it ord 1 while view 1 still has it. A unique constraint on ord would break this loop.
    if (row->ord != number) {
      ORVEL_TRY_VOID(
          sqlx::run(conn, "UPDATE view_def SET ord = ?2 WHERE id = ?1", row->id, number));
      push_effect(log, row->id, "ord", std::to_string(row->ord), std::to_string(number));
    }
    ++number;
  }
  // One id stands for the whole reorder in the result and in the change notice; an empty list,
  // which still renumbers the views, yields 0.
  return ids.empty() ? 0 : ids.front().value();
}

ApiResult<std::int64_t> set_visible(store::WriteTx& tx, std::int64_t id, bool visible,
                                    kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto old, must_get(conn, id));
  if (old.visible != visible) {
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE view_def SET visible = ?2 WHERE id = ?1", id,
                             std::int64_t{visible ? 1 : 0}));
    push_effect(log, id, "visible", bool_text(old.visible), bool_text(visible));
  }
  return id;
}

// The answers belong to the classifier above this library; it hands over how they go.
ApiResult<void> forget_answers(store::WriteTx& tx, const kernel::ViewAnswers* answers,
                               std::int64_t view_id) {
  // A missing handler is an error and not a silent skip, since going on would leave old answers
  // attached to a different question.
  if (answers == nullptr) {
    return std::unexpected(view_error(ErrorCode::kInternal, "view answers not wired"));
  }
  return answers->forget(tx, view_id);
}

}  // namespace

// View 13 and message 42 give "view:13:msg:42", so the same pair yields the same subject each
// time.
std::string reclassify_subject(std::int64_t view_id, std::int64_t message_id) {
  return "view:" + std::to_string(view_id) + ":msg:" + std::to_string(message_id);
}

// On success the value is the compiled rule as JSON for a rule view and empty for a prompt view,
// so an empty optional is no failure; refusals come back as the error.
ApiResult<std::optional<std::string>> validate_input(const cq::ViewDefInput& input) {
  const auto name = trimmed(input.name);
  // Measured after trimming: outer blanks do not use up the limit, and a name made of blanks has
  // length 0 and is refused.
  const auto length = base::utf8_char_count(name);
  if (length < 1 || length > kMaxViewName) {
    return std::unexpected(
        view_error(ErrorCode::kValidationFailed, "view name must be 1-80 characters"));
  }
  if (input.kind == cq::ViewDefKind::kSystem || input.kind == cq::ViewDefKind::kManual) {
    return std::unexpected(
        view_error(ErrorCode::kValidationFailed, "system views cannot be created"));
  }
  if (input.kind == cq::ViewDefKind::kPrompt) {
    if (!trimmed_opt(input.prompt)) {
      return std::unexpected(
          view_error(ErrorCode::kValidationFailed, "prompt view needs a prompt"));
    }
    return std::nullopt;
  }
  const auto rule = trimmed_opt(input.rule);
  if (!rule) {
    return std::unexpected(view_error(ErrorCode::kValidationFailed, "rule view needs a rule"));
  }
  // A fixed moment: the check only asks whether the rule parses; views are compiled again
  // from the rule text at every read.
  const core::search::TimeContext reference{core::time::TimeZone::utc(), 0};
  auto compiled = core::search::compile_rule(*rule, reference);
  if (!compiled) {
    return std::unexpected(view_error(ErrorCode::kValidationFailed, "rule does not parse"));
  }
  return core::view::to_json_text(*compiled);
}

// The edits run inside the caller's transaction and neither commit nor roll back here, so a
// failure halfway through leaves that decision to the caller.
ApiResult<std::int64_t> apply_edit(store::WriteTx& tx, const cq::ViewEdit& edit, std::int64_t now,
                                   kernel::EffectLog& log) {
  ApiResult<std::int64_t> id = std::visit(
      [&](const auto& e) -> ApiResult<std::int64_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, cq::ViewEditUpsert>) {
          // A given id must already exist: change() answers kNotFound for an unknown one and does
          // not create it.
          if (e.view.view_id) return change(tx, e.view, e.view.view_id->value(), now, log);
          return create(tx, e.view, now, log);
        } else if constexpr (std::is_same_v<E, cq::ViewEditDelete>) {
          return remove(tx, e.view_id.value(), log);
        } else if constexpr (std::is_same_v<E, cq::ViewEditReorder>) {
          return reorder(tx, e.view_ids, log);
        } else {
          return set_visible(tx, e.view_id.value(), e.visible, log);
        }
      },
      edit);
  if (id) touch(tx, *id);
  return id;
}

// Writes `before` back without comparing the current value with what the edit had left. The branch
// order matters: "row" without `before` undoes a creation and must be tested first, because the
// next branch dereferences it. "visible" or "ord" without `before` ends in the error at the
// bottom.
ApiResult<void> revert(store::WriteTx& tx, std::string_view entity_key, std::string_view field,
                       std::optional<std::string_view> before, const kernel::ViewAnswers* answers) {
  const auto& conn = tx.conn();
  const auto id = base::parse_decimal_i64(entity_key);
  if (!id) return std::unexpected(view_error(ErrorCode::kValidationFailed, "bad view key"));
  if (field == "visible" && before) {
    if (*before != "true" && *before != "false") {
      return std::unexpected(view_error(ErrorCode::kInternal, "bad view journal visible"));
    }
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE view_def SET visible = ?2 WHERE id = ?1", *id,
                             std::int64_t{*before == "true" ? 1 : 0}));
  } else if (field == "ord" && before) {
    const auto ord = base::parse_decimal_i64(*before);
    if (!ord) return std::unexpected(view_error(ErrorCode::kInternal, "bad view journal ord"));
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE view_def SET ord = ?2 WHERE id = ?1", *id, *ord));
  } else if (field == "row" && !before) {
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM view_def WHERE id = ?1", *id));
  } else if (field == "row") {
    auto row = ViewRow::from_json_text(*before);
    if (!row) return std::unexpected(view_error(ErrorCode::kInternal, "bad view journal row"));
    // Say a prompt activated at 100 was edited, then activated again at 250. Undoing the edit
    // finds 100 against 250, drops the answers and leaves the view to be activated anew. Without
    // the second activation the current time is empty, so the answers from 100 still fit and are
    // kept. A deleted view has no current row and also returns with its activation.
    ORVEL_TRY(auto current, get(conn, ViewId(*id)));
    // Answers given under a newer activation do not belong to the restored question.
    if (current && row->kind == "prompt" && current->activated_at &&
        row->activated_at != current->activated_at) {
      ORVEL_TRY_VOID(forget_answers(tx, answers, *id));
      row->activated_at = std::nullopt;
    }
    ORVEL_TRY_VOID(put_row(conn, *row));
  } else {
    return std::unexpected(view_error(ErrorCode::kInternal, "unknown view journal field"));
  }
  touch(tx, *id);
  return {};
}

// Takes effect once: a rule view or an already activated prompt view is returned unchanged with
// its earlier time. Old answers go before the new time is set, and the row is read again so the
// caller sees what was stored.
ApiResult<ViewRow> activate(store::WriteTx& tx, ViewId id, std::int64_t now,
                            const kernel::ViewAnswers* answers) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, must_get(conn, id.value()));
  if (row.kind == "prompt" && !row.activated_at) {
    ORVEL_TRY_VOID(forget_answers(tx, answers, id.value()));
    ORVEL_TRY_VOID(
        sqlx::run(conn, "UPDATE view_def SET activated_at = ?2 WHERE id = ?1", id.value(), now));
    touch(tx, id.value());
  }
  return must_get(conn, id.value());
}

// Without `enqueue`, or for a rule view, this just activates and reports the view. A repeated call
// on an active prompt view queues the messages again under the same subjects and version.
ApiResult<Activation> activation_job(store::WriteTx& tx, const store::AccountFilter& caller,
                                     ViewId id, std::int64_t now, const Enqueue* enqueue,
                                     const kernel::ViewAnswers* answers) {
  ORVEL_TRY(auto row, activate(tx, id, now, answers));
  Activation out;
  if (enqueue && row.kind == "prompt") {
    auto filter = caller;
    if (auto scope = row.account_ids()) {
      std::set<std::int64_t> ids;
      for (const auto& account : *scope) ids.insert(account.value());
      // The view's scope can narrow the caller's accounts but not widen them: a caller with 1 and
      // 2 and a view over 2 and 3 leave account 2.
      filter = caller.intersect(store::AccountFilter::only(std::move(ids)));
    }
    // Picks live incoming messages of conversations in the inbox, newest first, so the limit cuts
    // off the oldest.
    ORVEL_TRY(
        auto st,
        sqlx::bound(tx.conn(),
                    "SELECT m.id FROM v_message m JOIN v_conv_index ci ON ci.conversation_id = "
                    "m.conversation_id\nWHERE m.deleted_at IS NULL AND m.is_outgoing = 0 "
                    "AND ci.in_inbox = 1 AND " +
                        filter.clause("m.account_id") + "\nORDER BY m.sent_at DESC LIMIT ?1",
                    sqlx::Cache::kFresh, kReclassifyLimit));
    ORVEL_TRY(auto messages, sqlx::ints(st));
    // The activation time serves as the jobs' version, which ties them to the question as it was
    // activated; a later activation at another time gives a different one.
    const auto version = row.activated_at.value_or(now);
    for (const auto message : messages) {
      ORVEL_TRY_VOID((*enqueue)(tx, reclassify_subject(row.id, message), 1, version));
    }
    out.jobs_enqueued = static_cast<std::uint32_t>(messages.size());
  }
  out.view = row.to_dto();
  return out;
}

}  // namespace orvel::query::views
