/*
 * Reads and changes the wish that a message should or should not have a label, held apart from
 * what the provider is known to have. A label reference is first resolved to a local id, then a
 * change compares the wanted value with the one in effect and inserts, restates or deletes the
 * intent row. Each real change comes back as a field effect whose key joins message and label, and
 * parse_key reads that key back. The functions keep no state of their own and work on the
 * connection they are given, so the caller decides the transaction.
 */
#include "orvel/actions/intents.h"
#include "orvel/base/ascii.h"
#include "orvel/store/mailbox.h"

#include "stmt.h"

namespace orvel::actions::intents {
namespace {

std::optional<std::int64_t> decimal(std::string_view text) { return base::parse_decimal_i64(text); }

}  // namespace

// Answers nothing when no label fits, which is not an error. Both forms of reference accept only
// labels of this account whose role is user, so a system label cannot be reached through here by
// id or by name.
Result<std::optional<std::int64_t>> user_label(const store::Connection& conn, std::int64_t account,
                                               const contract::actions::LabelRef& ref) {
  if (const auto* id = std::get_if<contract::actions::label_ref::Id>(&ref)) {
    return sqlx::one_int(conn,
                         "SELECT id FROM v_label WHERE id=?1 AND account_id=?2 AND "
                         "orvel_fold(orvel_trim(role))='user'",
                         id->label_id.value(), account);
  }
  const auto& name = std::get<contract::actions::label_ref::Name>(ref).name;
  ORVEL_TRY(auto exact, sqlx::one_int(conn,
                                      "SELECT id FROM v_label WHERE account_id=?1 AND name=?2 AND "
                                      "orvel_fold(orvel_trim(role))='user' ORDER BY id LIMIT 1",
                                      account, name));
  // An exact name wins over a folded one: with "work" as id 3 and "Work" as id 5, asking for
  // "Work" gives 5. If only folded matches exist, the lowest id is taken, so the answer is stable.
  if (exact) return exact;
  // Case is folded beyond ASCII: the engine's lower() would leave "ÉTÉ" apart from "Été".
  return sqlx::one_int(conn,
                       "SELECT id FROM v_label WHERE account_id=?1 AND "
                       "orvel_fold(name)=orvel_fold(?2) AND "
                       "orvel_fold(orvel_trim(role))='user' ORDER BY id LIMIT 1",
                       account, name);
}

// Matches on the remote id alone, without a test of the role.
Result<std::optional<std::int64_t>> system_label(const store::Connection& conn,
                                                 std::int64_t account, std::string_view remote_id) {
  return sqlx::one_int(conn,
                       "SELECT id FROM v_label WHERE account_id=?1 AND remote_id=?2 ORDER BY id "
                       "LIMIT 1",
                       account, remote_id);
}

Result<std::optional<MessageHome>> message_home(const store::Connection& conn,
                                                std::int64_t message) {
  ORVEL_TRY(
      auto st,
      sqlx::query(conn, "SELECT conversation_id, account_id FROM v_message WHERE id=?1", message));
  ORVEL_TRY(bool row, sqlx::step(st));
  // An unknown message gives an empty optional; only a failing query gives an error.
  if (!row) return std::optional<MessageHome>{};
  return std::optional<MessageHome>(MessageHome{st.column_int64(0), st.column_int64(1)});
}

Result<bool> provider_has(const store::Connection& conn, std::int64_t message, std::int64_t label) {
  ORVEL_TRY(auto found, sqlx::one_int(conn,
                                      "SELECT 1 FROM v_message_label WHERE message_id=?1 AND "
                                      "label_id=?2",
                                      message, label));
  return found.has_value();
}

Result<std::optional<IntentRow>> intent(const store::Connection& conn, std::int64_t message,
                                        std::int64_t label) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT desired, version, state, inflight_version, "
                                 "inflight_unresolved FROM v_label_intent WHERE message_id=?1 AND "
                                 "label_id=?2",
                                 message, label));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<IntentRow>{};
  // inflight_version may be null and stays optional, whereas the flags are stored as integers and
  // count as true when not zero.
  return std::optional<IntentRow>(IntentRow{st.column_int64(0) != 0, st.column_int64(1),
                                            st.column_text(2), sqlx::opt_int(st, 3),
                                            st.column_int64(4) != 0});
}

namespace {

// A message's intent for one label and whether the provider has the label, in one lookup:
// the apply asks both of every message and label it changes.
struct Standing {
  std::optional<IntentRow> intent;
  bool provider = false;
};

// Selecting from a one-row subquery with a left join yields a row even when there is no intent, so
// the provider's side is always answered.
Result<Standing> standing(const store::Connection& conn, std::int64_t message, std::int64_t label) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT li.desired, li.version, li.state, li.inflight_version, "
                                 "li.inflight_unresolved, EXISTS(SELECT 1 FROM v_message_label "
                                 "WHERE message_id=?1 AND label_id=?2) FROM (SELECT 1) LEFT JOIN "
                                 "v_label_intent li ON li.message_id=?1 AND li.label_id=?2",
                                 message, label));
  ORVEL_TRY(bool row, sqlx::step(st));
  Standing out;
  if (!row) return out;
  out.provider = st.column_int64(5) != 0;
  // A null desired column means the join found no intent.
  if (!st.is_null(0)) {
    out.intent = IntentRow{st.column_int64(0) != 0, st.column_int64(1), st.column_text(2),
                           sqlx::opt_int(st, 3), st.column_int64(4) != 0};
  }
  return out;
}

}  // namespace

Result<bool> effective(const store::Connection& conn, std::int64_t message, std::int64_t label) {
  ORVEL_TRY(auto now, standing(conn, message, label));
  // A failed intent no longer counts, and the provider's state shows through. A pending wish to
  // remove a label the provider still has gives false; once that intent is failed the answer is
  // true again.
  if (now.intent && now.intent->state != "failed") return now.intent->desired;
  return now.provider;
}

// Returns no effect when the wanted value is already in effect, and then writes nothing, even if a
// failed row remains. Otherwise the effect holds the value before and after, for example "false"
// to "true" when a label is first wished for on a message without it.
Result<std::optional<kernel::FieldEffect>> set_desired(const store::Connection& conn,
                                                       std::int64_t message, std::int64_t label,
                                                       bool desired, std::string_view action_id,
                                                       std::int64_t next_at) {
  ORVEL_TRY(auto now, standing(conn, message, label));
  const auto& row = now.intent;
  const bool provider = now.provider;
  // Must follow the same rule as effective, or the recorded before value would differ from what
  // readers were shown.
  const bool current = row && row->state != "failed" ? row->desired : provider;
  if (desired == current) return std::optional<kernel::FieldEffect>{};
  if (!row) {
    ORVEL_TRY_VOID_MAP(
        store::mailbox::insert_label_intent(conn, message, label, desired, action_id, next_at),
        db::sql);
  } else if (row->state == "pending" && !row->inflight_unresolved && !row->inflight_version &&
             desired == provider) {
    // The provider already has what is now wanted and nothing is in flight.
    ORVEL_TRY_VOID_MAP(store::mailbox::delete_label_intent(conn, message, label), db::sql);
  } else {
    // A write in flight keeps its old version, so its completion is known as superseded.
    ORVEL_TRY_VOID_MAP(
        store::mailbox::restate_label_intent(conn, message, label, desired, action_id, next_at),
        db::sql);
  }
  return std::optional<kernel::FieldEffect>(
      kernel::FieldEffect{std::string(kEntity), key(message, label), std::string(kField),
                          current ? "true" : "false", desired ? "true" : "false"});
}

// The inverse of key: "12:5" gives message 12 and label 5. A missing colon or a half that is no
// decimal number gives nothing rather than an error.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_key(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto message = decimal(text.substr(0, colon));
  auto label = decimal(text.substr(colon + 1));
  if (!message || !label) return std::nullopt;
  return std::pair{*message, *label};
}

std::string key(std::int64_t message, std::int64_t label) {
  return std::to_string(message) + ":" + std::to_string(label);
}

}  // namespace orvel::actions::intents
