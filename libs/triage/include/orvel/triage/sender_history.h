// Where the owner put earlier mail from the same sender or mailing list, across the accounts
// of the message's context group, as one or two sentences for the classify prompt.
//
//   auto text = classify::sender_history(conn, message, sender, list_id, group);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/triage/db.h"

namespace orvel::triage::classify {

[[nodiscard]] Result<std::optional<std::string>> sender_history(
    const store::Connection& conn, std::int64_t message, std::optional<std::int64_t> sender,
    std::optional<std::string_view> list_id, std::int64_t context_group);

}  // namespace orvel::triage::classify
