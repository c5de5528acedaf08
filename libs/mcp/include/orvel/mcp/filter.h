// Operation outputs cut to a client's accounts. An account is known only by the members
// "accountId" (one id) and "accountIds" (a list), anywhere in the value: a list element of
// another account goes, an embedded record of another account becomes null, an id list
// shrinks, and a top-level record of another account is NOT_FOUND as if it did not exist.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/mcp/error.h"

namespace orvel::mcp::filter {

using contract::ids::AccountId;

// `accounts` none: unrestricted. Changes the value in place and hands it back.
[[nodiscard]] Result<nlohmann::json> filter_output(
    nlohmann::json value, const std::optional<std::vector<AccountId>>& accounts);
// Appends every account id the value names, as often as it occurs.
void mentioned_accounts(const nlohmann::json& value, std::vector<AccountId>& out);

}  // namespace orvel::mcp::filter
