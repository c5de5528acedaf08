/*
 * Answers whether a message or conversation qualifies, partly as SQL conditions that callers embed
 * and partly as direct queries. The condition builders nest: the label test feeds the junk test,
 * which feeds the knowledge source test, and a name that fails the identifier check turns the
 * whole condition into "(0)". The yes/no queries fold failures into false, whereas the recipient
 * and addressing reads pass database errors to the caller. Settings are looked up by key, directly
 * or through a callable.
 */
#include "orvel/store/ai_gate.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/statement_cache.h"
#include "orvel/base/expected.h"
#include "orvel/contract/settings.h"
#include "orvel/store/names.h"
#include "orvel/store/settings.h"
#include "orvel/store/sql_text.h"
#include "schema/owner_statements.h"

namespace orvel::store {

namespace ai_gate {

namespace {

using orvel::store::detail::bound;

// Answers false on a missing row and on any database error.
bool predicate(const Connection& conn, std::string_view sql,
               std::initializer_list<detail::Param> params) {
  auto value = detail::one_int(conn, sql, params);
  // The outer layer is a failed read, the inner one an absent value; both end as false, and any
  // non-zero number is true.
  return value && value->value_or(0) != 0;
}

// Whether the message under alias `a` effectively carries a label that `label_test` (a
// condition on the label row "jl") accepts; the engine folds the view into the test, so it
// costs the message's key lookups.
std::string effective_label(const std::string& a, std::string_view label_test) {
  // The deletion test sits inside the condition, so a deleted message carries no label here, and
  // negating the result gives true for it.
  return "(" + a +
         ".deleted_at IS NULL AND EXISTS (SELECT 1 FROM v_message_labels_effective jel JOIN "
         "label jl ON jl.id = jel.label_id WHERE jel.message_id = " +
         a + ".id AND " + std::string(label_test) + "))";
}

}  // namespace

std::string junk_label_sql(std::string_view alias_text) {
  if (!is_sql_identifier(alias_text)) return "(0)";
  return effective_label(std::string(alias_text), "jl.role IN ('spam', 'trash')");
}

std::string effective_label_sql(std::string_view alias_text, std::string_view remote_id) {
  // The remote id goes into a quoted literal without escaping or binding, so it has to pass the
  // identifier check first.
  if (!is_sql_identifier(alias_text) || !is_sql_identifier(remote_id)) return "(0)";
  return effective_label(std::string(alias_text),
                         "jl.remote_id = '" + std::string(remote_id) + "'");
}

std::string not_junk_sql(std::string_view alias_text) {
  // Checked here as well as in junk_label_sql, whose "(0)" for a bad alias would become true under
  // the NOT below.
  if (!is_sql_identifier(alias_text)) return "(0)";
  const std::string a(alias_text);
  // Both halves are negated lookups: a deleted message, or one whose conversation has no
  // conv_index row, isn't excluded by them. Callers that need a live message add their own
  // deleted_at test, as the two uses below do.
  return "(NOT " + junk_label_sql(a) +
         " AND NOT EXISTS (SELECT 1 FROM conv_index "
         "jci WHERE jci.conversation_id = " +
         a +
         ".conversation_id AND jci.placement IN ('spam', "
         "'ai_spam', 'trash', 'blocked')))";
}

std::string knowledge_source_ok_sql(std::string_view alias_text) {
  if (!is_sql_identifier(alias_text)) return "(0)";
  const std::string a(alias_text);
  // A row passes at once if it names no source message or has a source_id. Otherwise the message
  // must exist, be live and not be junk: source_message_id 7 with a NULL source_id fails once
  // message 7 is deleted.
  return "(" + a + ".source_message_id IS NULL OR " + a +
         ".source_id IS NOT NULL OR EXISTS "
         "(SELECT 1 FROM message ksm WHERE ksm.id = " +
         a +
         ".source_message_id AND "
         "ksm.deleted_at IS NULL AND " +
         not_junk_sql("ksm") + "))";
}

// False also covers a missing or deleted message, so it doesn't prove that the message is junk.
bool not_junk_message(const Connection& conn, std::int64_t message_id) {
  return predicate(
      conn,
      "SELECT " + not_junk_sql("m") + " FROM message m WHERE m.id = ?1 AND m.deleted_at IS NULL",
      {message_id});
}

bool current_conversation(const Connection& conn, std::int64_t conversation_id) {
  // The placement test applies even with in_inbox = 1, so a row with in_inbox 1 and placement
  // 'snoozed' gives false.
  return predicate(conn,
                   "SELECT in_inbox = 1 AND placement NOT IN ('trash','spam','blocked','snoozed',"
                   "'ai_spam','out') FROM conv_index WHERE conversation_id = ?1",
                   {conversation_id});
}

// Only the conversation's state decides once the message is found live, so all live messages of
// one conversation get the same answer.
bool current_message(const Connection& conn, std::int64_t message_id) {
  auto conversation = detail::one_int(
      conn, "SELECT conversation_id FROM message WHERE id = ?1 AND deleted_at IS NULL",
      {message_id});
  // A failed read counts as not current, like a message that is gone.
  const std::optional<std::int64_t> id = conversation.value_or(std::nullopt);
  if (!id) return false;
  return current_conversation(conn, *id);
}

bool already_classified(const Connection& conn, std::int64_t message_id,
                        std::uint32_t prompt_version) {
  // A missing statement answers false, as a failed read does.
  auto sql = owner_statement("classification", "classified");
  // False can thus mean "not classified" or "could not tell", and a caller can't distinguish them.
  return sql && predicate(conn, *sql, {message_id, static_cast<std::int64_t>(prompt_version)});
}

std::expected<std::pair<std::vector<std::string>, std::vector<std::string>>, StoreError> recipients(
    const Connection& conn, std::int64_t message_id) {
  ORVEL_TRY(auto st, bound(conn,
                           "SELECT r.role, p.value_norm FROM v_message_recipient r JOIN "
                           "participant p ON p.id = r.participant_id WHERE r.message_id = ?1 "
                           "AND r.role IN ('to', 'cc') ORDER BY r.role, r.ord",
                           {message_id}));
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // The first list takes the "to" rows and the second the "cc" rows, each in ord order; a message
  // without either yields two empty lists, not an error.
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    (st.column_text(0) == "to" ? out.first : out.second).push_back(st.column_text(1));
  }
  return out;
}

std::expected<std::optional<GateAddressing>, StoreError> addressing(const Connection& conn,
                                                                    std::int64_t message_id) {
  // The LEFT JOIN keeps a message that has no sender participant; its sender address then reads as
  // empty text.
  ORVEL_TRY(auto st, bound(conn,
                           "SELECT m.account_id, m.list_id, m.list_unsubscribe, m.auto_submitted, "
                           "m.precedence, COALESCE(p.value_norm, '') FROM message m LEFT JOIN "
                           "participant p ON p.id = m.from_participant WHERE m.id = ?1 AND "
                           "m.deleted_at IS NULL",
                           {message_id}));
  ORVEL_TRY(bool found, st.step());
  // An empty optional means no live message with this id, separate from a failed read, which
  // returns the error.
  if (!found) return std::nullopt;
  orvel::core::addressing::AddressingFacts facts;
  const std::int64_t account = st.column_int64(0);
  facts.list_id = detail::opt_text(st, 1);
  facts.list_unsubscribe = detail::opt_text(st, 2);
  facts.auto_submitted = detail::opt_text(st, 3);
  facts.precedence = detail::opt_text(st, 4);
  facts.from = st.column_text(5);
  // The row's columns are gone after the reset, so all of them are read above it.
  st.reset();
  ORVEL_TRY(facts.own, own::own_addresses(conn, account));
  ORVEL_TRY(auto lists, recipients(conn, message_id));
  facts.to = std::move(lists.first);
  facts.cc = std::move(lists.second);
  // The facts must be complete by now, own addresses and both lists included. Position 2 stands
  // unless an own address is found: 0 for To, 1 for Cc. To is tried first, so an address in both
  // lists gives 0.
  GateAddressing out{orvel::core::addressing::addressing(facts), 2};
  auto any_own = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& address) {
      return orvel::core::addressing::is_own(address, facts.own);
    });
  };
  if (any_own(facts.to)) {
    out.position = 0;
  } else if (any_own(facts.cc)) {
    out.position = 1;
  }
  return out;
}

nlohmann::json effective(const Connection& conn, std::string_view key,
                         std::optional<std::int64_t> account_id) {
  // An unknown key gives JSON null without touching the database.
  if (orvel::contract::settings::find(key) == nullptr) return nullptr;
  return settings::value(conn, key, account_id, settings::AccountRows::kPerAccountKeys);
}

orvel::contract::ai_features::SettingsReader reader(const Connection& conn,
                                                    std::optional<std::int64_t> account_id) {
  // The connection is captured by reference and must outlive the returned callable; the account id
  // is copied. Each call looks the setting up again.
  return [&conn, account_id](std::string_view key) { return effective(conn, key, account_id); };
}

}  // namespace ai_gate

}  // namespace orvel::store
