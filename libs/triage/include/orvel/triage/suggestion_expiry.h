// Pending suggestions that another area withdraws because what they propose is gone: the one
// way it changes their status. Runs on the connection it is given, inside the caller's
// transaction; store failures come back as they are, for the caller's own error.
#pragma once

#include <cstdint>
#include <expected>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::triage::suggestions {

// Expires the suggestion, decided at `now`, if it is still pending; answers whether it was.
[[nodiscard]] std::expected<bool, store::StoreError> expire_pending(const store::Connection& conn,
                                                                    std::int64_t id,
                                                                    std::int64_t now);

}  // namespace orvel::triage::suggestions
