/*
 * Decides whether an address is already known to a set of accounts, and holds the SQL condition
 * for a message that may be read. known_address puts that condition into its test for received
 * mail, so the names m and p in the condition must fit the query around it.
 */
#include "orvel/assist/cowrite.h"

#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::assist::cowrite {

// Expects m to be the message and p its sender's participant row in the query that takes it in.
const std::string_view kReadableMessage =
    "m.deleted_at IS NULL\n"
    "AND NOT EXISTS(SELECT 1 FROM message_label ml JOIN label l ON l.id = ml.label_id\n"
    "WHERE ml.message_id = m.id AND l.role = 'draft')\n"
    "AND NOT EXISTS(SELECT 1 FROM v_message_labels_effective jel JOIN label jl ON jl.id = "
    "jel.label_id\n"
    "WHERE jel.message_id = m.id AND jl.role IN ('trash','spam'))\n"
    "AND NOT EXISTS(SELECT 1 FROM extraction x WHERE x.message_id = m.id AND x.kind IN "
    "('otp','magic_link'))\n"
    "AND NOT EXISTS(SELECT 1 FROM sender_policy sp WHERE sp.participant_id = m.from_participant "
    "AND sp.never_ai = 1)\n"
    "AND NOT EXISTS(SELECT 1 FROM domain_policy dp WHERE dp.domain = p.registrable_domain AND "
    "dp.never_ai = 1)\n"
    "AND NOT EXISTS(SELECT 1 FROM conv_index ci WHERE ci.conversation_id = m.conversation_id\n"
    "AND ci.placement IN ('trash','spam','ai_spam','blocked'))";

Result<bool> known_address(const store::Connection& conn, const std::vector<std::int64_t>& accounts,
                           std::string_view address) {
  const auto norm = base::ascii_lower(base::trim_unicode_space(address));
  // A JSON array lets one placeholder carry a list of any length; with an empty list the answer is
  // false.
  const auto ids = nlohmann::json(accounts).dump();
  // Three ways to be known: mail was sent to the address, readable mail came from it, or it
  // belongs to one of the accounts. Readability is required just for the second.
  static const std::string kSql =
      "SELECT EXISTS(SELECT 1 FROM participant rp JOIN message_recipient r ON r.participant_id = "
      "rp.id\n"
      "JOIN message m ON m.id = r.message_id\n"
      "WHERE rp.value_norm = ?1 AND m.is_outgoing = 1 AND m.deleted_at IS NULL\n"
      "AND m.account_id IN (SELECT value FROM json_each(?2))\n"
      "AND NOT EXISTS(SELECT 1 FROM message_label ml JOIN label l ON l.id = ml.label_id\n"
      "WHERE ml.message_id = m.id AND l.role = 'draft'))\n"
      "OR EXISTS(SELECT 1 FROM participant p JOIN message m ON m.from_participant = p.id\n"
      "WHERE p.value_norm = ?1 AND m.is_outgoing = 0\n"
      "AND m.account_id IN (SELECT value FROM json_each(?2)) AND " +
      std::string(kReadableMessage) +
      ")\n"
      "OR EXISTS(SELECT 1 FROM account WHERE lower(address) = ?1\n"
      "AND id IN (SELECT value FROM json_each(?2)))";
  ORVEL_TRY(auto known, sqlx::one_int(conn, kSql, norm, ids));
  return known.value_or(0) != 0;
}

}  // namespace orvel::assist::cowrite
