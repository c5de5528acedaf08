/*
 * Picks up to n recent inbox messages that are eligible for AI, with subject and shortened body,
 * as samples. It narrows the accounts first, lets one query choose a message per conversation,
 * then scans the texts for one-time-code triggers before keeping a sample.
 */
#include "orvel/triage/preview.h"

#include <nlohmann/json.hpp>

#include "orvel/base/utf8.h"
#include "orvel/extract/otp.h"
#include "orvel/extract/quote.h"
#include "orvel/triage/eligibility.h"
#include "stmt.h"

namespace orvel::triage::prompt_views {

Result<std::vector<Sample>> sample(const store::Connection& conn,
                                   const store::AccountFilter& filter, std::uint32_t n) {
  std::vector<Sample> out;
  if (n == 0) return out;
  ORVEL_TRY(auto accounts, sqlx::ints(conn, "SELECT id FROM v_account ORDER BY id"));
  std::string ids;
  for (auto a : accounts) {
    if (!filter.allows(a)) continue;
    ORVEL_TRY(bool on, eligibility::ai_on(conn, a));
    // Builds a list such as "3,7" for the IN clause. ai_on is asked per account because it also
    // honours the account setting, which the SQL condition does not read.
    if (on) ids += (ids.empty() ? "" : ",") + std::to_string(a);
  }
  if (ids.empty()) return out;
  // The row budget is counted in 64 bits: twice a 32-bit size does not fit in 32.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.id, m.conversation_id, m.account_id, a.context_group_id, "
                        "COALESCE(m.subject, ''), COALESCE(b.reply_text, b.text_plain), "
                        "COALESCE(m.snippet, '') FROM v_conv_index ci JOIN v_message m ON m.id = "
                        "(SELECT x.id FROM v_message x WHERE x.conversation_id = "
                        "ci.conversation_id AND x.is_outgoing = 0 AND x.deleted_at IS NULL ORDER "
                        "BY x.sent_at DESC, x.id DESC LIMIT 1) JOIN v_account a ON a.id = "
                        "m.account_id LEFT JOIN v_message_body b ON b.message_id = m.id WHERE "
                        "ci.in_inbox = 1 AND ci.account_id IN (" +
                            ids + ") AND " + eligibility::sql_condition("m", "a") +
                            " ORDER BY ci.last_message_at DESC LIMIT ?1",
                        2 * static_cast<std::int64_t>(n) + 10));
  // The query allows 2n + 10 rows to make up for those skipped below: for n = 5 it reads up to 20,
  // so 15 can be dropped and the sample still fills. Beyond that, fewer than n come back. Each
  // conversation offers only its latest incoming message; if that one is ineligible, no older one
  // replaces it.
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row || out.size() >= n) break;
    Sample s;
    s.message = st.column_int64(0);
    s.conversation = st.column_int64(1);
    s.account = st.column_int64(2);
    s.group = st.column_int64(3);
    s.subject = st.column_text(4);
    const auto text = sqlx::opt_text(st, 5);
    const std::string snippet = st.column_text(6);
    const std::string body = text ? *text : std::string(extract::quote::snippet_reply(snippet));
    // The limit is in bytes, and a plain cut at 4000 could split a multi-byte character.
    s.body = body.substr(0, base::utf8_prefix_length(body, 4000));
    // The snippet is scanned even when the body came from elsewhere, and the body is scanned as
    // cut, which is the text the sample carries.
    if (extract::otp::has_trigger(s.subject, "") || extract::otp::has_trigger("", snippet) ||
        extract::otp::has_trigger("", s.body)) {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orvel::triage::prompt_views
