// Reading a pending AI suggestion: the action object of its parameters, the chip kind its
// words map to, and the moment a snooze suggestion ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/ids.h"
#include "orvel/contract/types/query.h"
#include "orvel/core/time.h"
#include "orvel/store/connection.h"

namespace orvel::query::suggestion {

// The object of the parameters that names the action: the top level when it has "type" or
// a text "kind", else its "kind" member when that does. Unreadable text gives none.
[[nodiscard]] std::optional<nlohmann::json> action_object(
    const std::optional<std::string>& params_json);
// The chip kind of a suggestion; none for words that map to nothing (and for a reply
// without a draft).
[[nodiscard]] std::optional<contract::types::query::AiChipKind> chip_kind(
    std::string_view kind, const std::optional<nlohmann::json>& action, bool has_draft);
// A stored draft id that reads as a formatted UUID.
[[nodiscard]] std::optional<contract::ids::DraftId> draft_id(
    const std::optional<std::string>& text);
// When a snooze suggestion ends: its preset resolved at now, or its "until" when later
// than now.
[[nodiscard]] std::optional<std::int64_t> snooze_until(const store::Connection& conn,
                                                       const std::optional<nlohmann::json>& action,
                                                       const core::time::TimeZone& tz,
                                                       std::int64_t now);

}  // namespace orvel::query::suggestion
