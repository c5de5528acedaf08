/*
 * Decides whether mail may reach the AI model, both as SQL text for the WHERE clause of larger
 * queries and as direct checks on a message, a sender, a list of addresses or loose text. The
 * helpers at the top build one never-AI test that the SQL conditions and the direct sender check
 * share, so they agree. The message check joins that test with the account's switches, stored code
 * extractions and a scan of subject and snippet. A query that fails here is returned as an error,
 * not as a yes or no.
 */
#include "orvel/triage/eligibility.h"

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/extract/otp.h"
#include "stmt.h"

namespace orvel::triage::eligibility {

namespace {

// Names are joined into SQL text only if they pass here, since an alias cannot be a bound
// parameter: "m" passes, while "", "2m" and "m.id" fail.
bool plain_identifier(std::string_view text) {
  if (text.empty() || base::ascii_is_digit(text.front())) return false;
  for (char c : text) {
    if (!base::ascii_is_alnum(c) && c != '_') return false;
  }
  return true;
}

// Lines 2 to 6 of the never-AI test of participant expression `p`.
std::string contact_carry_over(std::string_view p) {
  std::string out;
  // Begins with OR, so it must follow own_sender_test inside the bracket that is still open. If p
  // is a confirmed address of an unmerged contact whose other confirmed address is marked
  // never-AI, p counts as never-AI too. The ov_ prefix keeps these aliases apart from the outer
  // alias inside p, which SQL would otherwise resolve to the inner table.
  out += "\n          OR EXISTS (SELECT 1 FROM v_contact_address ov_ca1";
  out +=
      "\n                       JOIN v_contact ov_c ON ov_c.id = ov_ca1.contact_id AND "
      "ov_c.merged_into IS NULL";
  out +=
      "\n                       JOIN v_contact_address ov_ca2 ON ov_ca2.contact_id = "
      "ov_ca1.contact_id AND ov_ca2.confirmed = 1";
  out +=
      "\n                       JOIN v_sender ov_vs ON ov_vs.participant_id = "
      "ov_ca2.participant_id";
  out += "\n                     WHERE ov_ca1.participant_id = ";
  out += p;
  out += " AND ov_ca1.confirmed = 1 AND ov_vs.never_ai = 1)";
  return out;
}

// Leaves its first bracket open for the caller to close after the carry-over. COALESCE turns a
// missing sender row into 0: a NULL would stay NULL under the NOT in sql_condition and filter out
// mail from senders without a row.
std::string own_sender_test(std::string_view p) {
  return "(COALESCE((SELECT vs.never_ai FROM v_sender vs WHERE vs.participant_id = " +
         std::string(p) + "), 0) = 1";
}

}  // namespace

// The query using this must have the message table under alias m and its account under alias a.
// The account's "ai.enabled" setting and the text scan are not part of it, so callers add those
// themselves.
std::string sql_condition(std::string_view m, std::string_view a) {
  if (!plain_identifier(m) || !plain_identifier(a)) return "0";
  const std::string p = std::string(m) + ".from_participant";
  std::string out = "(" + std::string(a) + ".ai_enabled = 1 AND NOT " + own_sender_test(p);
  out += contact_carry_over(p);
  out += ")";
  out += "\n          AND NOT EXISTS (SELECT 1 FROM extraction ov_x WHERE ov_x.message_id = ";
  out += m;
  out += ".id AND ov_x.kind IN ('otp','magic_link')))";
  return out;
}

std::string never_ai_condition(std::string_view participant) {
  const auto dot = participant.find('.');
  // Exactly one dot between two plain names is accepted: "m.from_participant" passes, "m" and
  // "a.b.c" do not.
  if (dot == std::string_view::npos || !plain_identifier(participant.substr(0, dot)) ||
      !plain_identifier(participant.substr(dot + 1))) {
    return "0";
  }
  return own_sender_test(participant) + contact_carry_over(participant) + ")";
}

Result<bool> sender_never_ai(const store::Connection& conn,
                             std::optional<std::int64_t> participant) {
  if (!participant) return false;
  static const std::string kSql =
      "SELECT " + own_sender_test("?1") + contact_carry_over("?1") + ")";
  auto v = sqlx::one_int(conn, kSql, *participant);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

Result<bool> addresses_never_ai(const store::Connection& conn,
                                std::span<const std::string> addresses) {
  for (const auto& raw : addresses) {
    // Folded as participant addresses are stored: with an ASCII-only fold a capital such as
    // É would never meet its stored lower-case form, and a never-AI person's mail would
    // reach the model.
    const std::string address =
        base::unicode_lower(base::trim_unicode_space(raw), base::IllFormedUtf8::kKeep);
    if (address.empty()) continue;
    auto participant = sqlx::one_int(
        conn, "SELECT id FROM v_participant WHERE kind = 'email' AND value_norm = ?1", address);
    if (!participant) return std::unexpected(participant.error());
    auto never = sender_never_ai(conn, *participant);
    if (!never) return never;
    if (*never) return true;
    const auto at = address.rfind('@');
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    // An exact domain or a subdomain matches. For policy "example.org" (11 characters) the last 12
    // of "mail.example.org" are ".example.org", a match; "badexample.org" ends in "dexample.org"
    // and is none. An address without @ gives an empty domain, which the query rules out.
    auto by_domain = sqlx::one_int(
        conn,
        "SELECT EXISTS(SELECT 1 FROM v_domain_policy dp WHERE dp.never_ai = 1 AND ?1 <> ''\n"
        "                                 AND (dp.domain = ?1 OR substr(?1, -length(dp.domain) - "
        "1) = '.' || dp.domain))",
        domain);
    if (!by_domain) return std::unexpected(by_domain.error());
    if (by_domain->value_or(0) != 0) return true;
  }
  return false;
}

bool text_eligible(std::string_view subject, std::span<const std::string> bodies) {
  if (extract::otp::has_trigger(subject, "")) return false;
  for (const auto& body : bodies) {
    if (extract::otp::has_trigger("", body)) return false;
  }
  return true;
}

Result<bool> message_eligible(const store::Connection& conn, std::int64_t message) {
  static const std::string kSql =
      "SELECT m.account_id, " + sql_condition("m", "a") +
      ", COALESCE(m.subject, ''), COALESCE(m.snippet, '')\n"
      "                 FROM v_message m JOIN v_account a ON a.id = m.account_id\n"
      "                 WHERE m.id = ?1 AND m.deleted_at IS NULL";
  auto st = sqlx::query(conn, kSql, message);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  // A message that is deleted or does not exist is not eligible, rather than an error.
  if (!*row) return false;
  const std::int64_t account = st->column_int64(0);
  if (st->column_int64(1) == 0) return false;
  const std::string subject = st->column_text(2);
  const std::string snippet = st->column_text(3);
  if (extract::otp::has_trigger(subject, "") || extract::otp::has_trigger("", snippet)) {
    return false;
  }
  // Still needed after the SQL condition, which reads the ai_enabled column but not the account's
  // setting.
  return ai_on(conn, account);
}

Result<bool> ai_on(const store::Connection& conn, std::int64_t account) {
  auto st = sqlx::query(conn, "SELECT ai_enabled FROM v_account WHERE id=?1", account);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  if (st->is_null(0)) {
    return std::unexpected(db::sql(store::StoreError::query("ai_enabled is NULL")));
  }
  if (st->column_int64(0) == 0) return false;
  const nlohmann::json value = db::setting_for(conn, account, "ai.enabled");
  // Only an explicit boolean false switches AI off here; a value of another type leaves the
  // column's answer standing.
  return !(value.is_boolean() && !value.get<bool>());
}

}  // namespace orvel::triage::eligibility
