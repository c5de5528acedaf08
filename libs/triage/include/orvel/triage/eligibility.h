// Which mail may be shown to the language model: the account's AI switch, never-AI marks on
// the sender (carried over a contact's confirmed addresses and parent domains) and
// one-time-code mail. As an SQL condition for list queries and as per-item checks.
//
//   std::string sql = "SELECT m.id FROM v_message m JOIN v_account a ON a.id = m.account_id WHERE "
//   +
//                     eligibility::sql_condition("m", "a");
//   if (!*eligibility::message_eligible(conn, id)) skip();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/triage/db.h"

namespace orvel::triage::eligibility {

// True for eligible rows. The aliases are the embedding query's own names for its message
// and account rows; a text that is not a plain identifier gives a condition never true.
// Its own aliases begin with "ov_".
[[nodiscard]] std::string sql_condition(std::string_view message_alias,
                                        std::string_view account_alias);
// The never-AI test of a participant as an SQL expression; `participant` is a column of the
// embedding query ("alias.column"); another text gives an expression never true.
[[nodiscard]] std::string never_ai_condition(std::string_view participant);
[[nodiscard]] Result<bool> sender_never_ai(const store::Connection& conn,
                                           std::optional<std::int64_t> participant);
[[nodiscard]] Result<bool> addresses_never_ai(const store::Connection& conn,
                                              std::span<const std::string> addresses);
// False when the subject or any body part carries a one-time-code trigger.
[[nodiscard]] bool text_eligible(std::string_view subject, std::span<const std::string> bodies);
[[nodiscard]] Result<bool> message_eligible(const store::Connection& conn, std::int64_t message);
[[nodiscard]] Result<bool> ai_on(const store::Connection& conn, std::int64_t account);

}  // namespace orvel::triage::eligibility
