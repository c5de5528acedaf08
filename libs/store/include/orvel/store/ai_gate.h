// The questions every AI feature asks before working on a message or conversation: is it
// still current, is it junk, was it already classified with this prompt, how was the user
// addressed, and what is an AI setting's effective value. Two answers are SQL conditions
// that callers splice into their own queries; the boolean predicates never fail (a missing
// row or a database error answers false).
//
//   std::string sql = "SELECT m.id FROM message m WHERE " + ai_gate::not_junk_sql("m");
//   if (ai_gate::current_message(conn, id)) classify(id);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ai_features.h"
#include "orvel/core/addressing.h"
#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace ai_gate {

struct GateAddressing {
  orvel::core::addressing::Addressing cls;
  // 0: an own address is in To; 1: only in Cc; 2: neither.
  std::uint8_t position = 2;
};

// None for a missing or deleted message.
[[nodiscard]] std::expected<std::optional<GateAddressing>, StoreError> addressing(
    const Connection& conn, std::int64_t message_id);
// The normalised To and Cc addresses, each in recipient order.
[[nodiscard]] std::expected<std::pair<std::vector<std::string>, std::vector<std::string>>,
                            StoreError>
recipients(const Connection& conn, std::int64_t message_id);

// True when the live message row `alias` effectively carries a spam or trash label (a
// provider label no live intent removes, or one a live intent adds). Same rule for the alias.
[[nodiscard]] std::string junk_label_sql(std::string_view alias);
// True when the live message row `alias` effectively carries the label whose provider id is
// `remote_id`, by the same rule. An id that is not a plain SQL identifier (as "INBOX" or
// "Label_7" are) gives a condition that is never true, as does such an alias.
[[nodiscard]] std::string effective_label_sql(std::string_view alias, std::string_view remote_id);
// True when the message row `alias` carries no junk label, has no junk label on its way and
// its conversation is not placed as junk. An alias that is not a plain SQL identifier gives
// a condition that is never true.
[[nodiscard]] std::string not_junk_sql(std::string_view alias);
// True when the knowledge row `alias` comes from no message, names its own source, or comes
// from a live message that is not junk. Same rule for the alias.
[[nodiscard]] std::string knowledge_source_ok_sql(std::string_view alias);

[[nodiscard]] bool not_junk_message(const Connection& conn, std::int64_t message_id);
[[nodiscard]] bool current_message(const Connection& conn, std::int64_t message_id);
[[nodiscard]] bool current_conversation(const Connection& conn, std::int64_t conversation_id);
[[nodiscard]] bool already_classified(const Connection& conn, std::int64_t message_id,
                                      std::uint32_t prompt_version);

// The account's value of a per-account setting, else the global value, else the catalogue
// default; JSON null for a key outside the catalogue.
[[nodiscard]] nlohmann::json effective(const Connection& conn, std::string_view key,
                                       std::optional<std::int64_t> account_id);
// `effective` bound to one connection and account, for the AI feature switches.
[[nodiscard]] orvel::contract::ai_features::SettingsReader reader(
    const Connection& conn, std::optional<std::int64_t> account_id);

}  // namespace ai_gate

}  // namespace orvel::store
