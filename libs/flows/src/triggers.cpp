/*
 * Turns flow triggers and rules into SQL over the mail views and answers the questions a run asks
 * about a message. One path lists candidate messages for a trigger, and another tests a single
 * classified message against a view; both read the same view-to-category table, so they agree on
 * the built-in names. Rules are compiled to a condition and evaluated for one conversation. The
 * functions keep no state and only read through the connection they are given.
 */
#include "orvel/flows/triggers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "orvel/core/search.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::flows::runner {
namespace {

// Several views may share a category: urgent has none of its own and maps to primary, with the
// urgent flag tested separately in classified_matches.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kViewCategories = {{
    {"primary", "primary"},
    {"urgent", "primary"},
    {"notifications", "notifications"},
    {"paper_trail", "paper_trail"},
    {"bullshit", "bullshit"},
    {"spam", "spam"},
    {"deliveries", "deliveries"},
    {"other", "other"},
}};

// Accounts 3 and 7 give "3,7". The text goes straight into an IN list, which is fine for numbers
// because they hold no quotes or other SQL syntax.
std::string id_list(std::span<const AccountId> accounts) {
  std::string out;
  for (const auto id : accounts) {
    if (!out.empty()) out += ',';
    out += std::to_string(id.value());
  }
  return out;
}

Result<std::vector<std::int64_t>> ids_of(const ::orvel::store::Connection& conn,
                                         const std::string& sql) {
  // Each call has its own text (the ids are in it), so the statement is not cached.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db::sql(st.error()));
  return sqlx::ints(*st);
}

}  // namespace

std::optional<std::string_view> view_category(std::string_view view) {
  for (const auto& [key, category] : kViewCategories) {
    if (key == view) return category;
  }
  return std::nullopt;
}

// Lists message ids, newest first and at most limit of them, leaving out deleted mail. A trigger
// that names an unknown view gives an empty list, not an error, so callers cannot tell it from a
// view without mail.
Result<std::vector<std::int64_t>> trigger_candidates(const ::orvel::store::Connection& conn,
                                                     const FlowTrigger& trigger,
                                                     std::span<const AccountId> accounts,
                                                     std::uint32_t limit) {
  if (accounts.empty()) return std::vector<std::int64_t>{};
  // Shared end of the queries below. It starts with a space because each query stops right after
  // AND, and it carries the ORDER BY and LIMIT, so no further condition can follow it.
  const std::string tail =
      fmt::format(" m.account_id IN ({}) AND m.deleted_at IS NULL ORDER BY m.sent_at DESC LIMIT {}",
                  id_list(accounts), limit);
  if (const auto* classified = std::get_if<trigger::Classified>(&trigger)) {
    if (const auto category = view_category(classified->view)) {
      // The category put between the quotes is the constant from the table, not the text of the
      // trigger. For urgent this selects primary mail as a whole, since the query looks at the
      // category alone.
      return ids_of(conn, fmt::format("SELECT m.id FROM v_message m JOIN v_classification c ON "
                                      "c.message_id = m.id WHERE c.category = '{}' AND{}",
                                      *category, tail));
    }
    const std::string_view view = classified->view;
    // A custom view is written as v: and its number, so v:12 selects the members of view 12 whose
    // yes is 1. Only the parsed number reaches the SQL.
    if (view.starts_with("v:")) {
      if (const auto id = db::decimal(view.substr(2))) {
        return ids_of(conn, fmt::format("SELECT m.id FROM v_message m JOIN v_view_membership vm ON "
                                        "vm.message_id = m.id WHERE vm.view_id = {} AND vm.yes = "
                                        "1 AND{}",
                                        *id, tail));
      }
    }
    return std::vector<std::int64_t>{};
  }
  if (std::holds_alternative<trigger::Sent>(trigger)) {
    return ids_of(conn, "SELECT m.id FROM v_message m WHERE m.is_outgoing = 1 AND" + tail);
  }
  // A daily trigger starts from the clock and has no messages to offer. What remains after this
  // line is treated as a trigger on incoming mail.
  if (std::holds_alternative<trigger::Daily>(trigger)) return std::vector<std::int64_t>{};
  return ids_of(conn, "SELECT m.id FROM v_message m WHERE m.is_outgoing = 0 AND" + tail);
}

bool classified_matches(std::string_view view, std::string_view category, bool urgent,
                        std::span<const std::string> custom_views) {
  if (std::ranges::find(custom_views, view) != custom_views.end()) return true;
  // Has to come before the table lookup, which would map urgent to primary and so match primary
  // mail that is not urgent.
  if (view == "urgent") return urgent && category == "primary";
  const auto wanted = view_category(view);
  return wanted && *wanted == category;
}

// Answers whether the conversation satisfies the rule at the time now, with dates read in the
// given zone. A rule that does not compile is a validation error, while a conversation without a
// row in v_conv_index is simply false.
Result<bool> eval_rule(const ::orvel::store::Connection& conn, std::string_view rule,
                       std::int64_t conversation, std::int64_t now,
                       const core::time::TimeZone& zone) {
  auto pred = core::search::compile_rule(rule, core::search::TimeContext{zone, now});
  if (!pred) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "invalid workflow rule"));
  }
  const auto where = core::view::compile(*pred, "ci");
  // Every store connection has orvel_fold, which the condition's text tests call.
  auto st = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM v_conv_index ci WHERE ci.conversation_id = ?1 AND (" +
      where.sql + "))");
  if (!st) return std::unexpected(db::sql(st.error()));
  if (auto ok = st->bind(1, conversation); !ok) return std::unexpected(db::sql(ok.error()));
  // Slot 1 holds the conversation, so the rule's own values start at 2 and must be bound in the
  // order the compiler returned them.
  int index = 2;
  for (const auto& param : where.params) {
    auto ok = std::visit([&](const auto& v) { return st->bind(index, v); },
                         static_cast<const std::variant<std::string, std::int64_t>&>(param));
    if (!ok) return std::unexpected(db::sql(ok.error()));
    ++index;
  }
  ORVEL_TRY(bool row, sqlx::step(*st));
  return row && st->column_int64(0) != 0;
}

kernel::Caller workflow_caller(FlowRunId run, std::span<const AccountId> accounts) {
  return kernel::Caller::workflow(run.value(), {accounts.begin(), accounts.end()});
}

// Collects up to three earlier messages from the same sender in the same account as background for
// msg. The comparison on sent_at is strict, so mail with an equal time is left out. A message
// without a known sender gives an empty list without a query, and a missing subject or snippet
// reads as empty text.
Result<std::vector<std::pair<std::int64_t, std::string>>> earlier_mail(
    const ::orvel::store::Connection& conn, const context::MsgCtx& msg) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (!msg.from_participant) return out;
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.id, COALESCE(m.subject, ''), COALESCE(m.snippet, '') FROM "
                        "v_message m LEFT JOIN v_participant p ON p.id = m.from_participant WHERE "
                        "m.account_id = ?1 AND m.from_participant = ?2 AND m.id <> ?3 AND "
                        "m.sent_at < ?4 AND m.deleted_at IS NULL AND " +
                            context::context_mail_ok_sql() + " ORDER BY m.sent_at DESC LIMIT 3",
                        msg.account_id, *msg.from_participant, msg.message_id, msg.sent_at));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.emplace_back(st.column_int64(0),
                     "Subject: " + st.column_text(1) + "\n\n" + st.column_text(2));
  }
}

// Only incoming mail whose body is not final makes a run wait, and only for new: and classified:
// keys. Without a message there is nothing to wait for, so null gives false.
bool waits_for_body(std::string_view trigger_key, const context::MsgCtx* msg) {
  if (!trigger_key.starts_with("new:") && !trigger_key.starts_with("classified:")) return false;
  return msg != nullptr && !msg->outgoing && !msg->body_final;
}

}  // namespace orvel::flows::runner
