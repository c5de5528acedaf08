// Co-writing's view of the owner's mail: which messages it may read, and whether an address
// is one the owner knows from mail of the given accounts.
//
//   ORVEL_TRY(bool known, cowrite::known_address(conn, {1, 2}, "Ann@Example.com"));
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel/assist/db.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist::cowrite {

// The condition on a message row `m` (left-joined with its sender participant `p`) that
// lets co-writing read it: live, no draft, not in trash or spam, no one-time code, no
// never-AI sender or domain, its thread not placed in trash, spam, AI spam or blocked.
extern const std::string_view kReadableMessage;

// Whether, within `accounts`, the owner sent mail to the address, received a readable
// message from it, or it is one of the accounts' own addresses (trimmed, lower-cased).
[[nodiscard]] Result<bool> known_address(const store::Connection& conn,
                                         const std::vector<std::int64_t>& accounts,
                                         std::string_view address);

}  // namespace orvel::assist::cowrite
