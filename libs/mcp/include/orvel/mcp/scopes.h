// The limits a user sets on an outside client, checked and normalised before they are
// stored: its name, scopes (never admin), accounts (empty means none) and send allowlist.
// Every refusal is VALIDATION_FAILED without details.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/mcp/error.h"

namespace orvel::mcp {

using contract::enums::Scope;
using contract::ids::AccountId;

namespace scopes {

inline constexpr std::size_t kMaxAllowlist = 200;

// Sorted in scope order without duplicates; any admin refuses the whole list.
[[nodiscard]] Result<std::vector<Scope>> validate_scopes(std::vector<Scope> scopes);
// Trimmed, lower-cased, first occurrence kept; addresses and "@domain" entries only.
[[nodiscard]] Result<std::vector<std::string>> normalize_allowlist(
    const std::vector<std::string>& entries);
// Whether the address, or "@" and its domain, is on the list; byte comparison only.
[[nodiscard]] bool allowlisted(const std::vector<std::string>& allowlist, std::string_view address);

}  // namespace scopes

namespace ops {

inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxAccounts = 64;

// Trimmed of Unicode white space; 1 to 80 characters, no C0 or C1 control.
[[nodiscard]] Result<std::string> normalize_name(std::string_view name);
// Ascending without duplicates; more than 64 given (duplicates counted) refuses.
[[nodiscard]] Result<std::vector<AccountId>> normalize_accounts(std::vector<AccountId> accounts);

}  // namespace ops
}  // namespace orvel::mcp
