// Trying a prompt view before it is saved: a sample of recent Inbox mail the owner's AI may
// read, each message asked against the prompt, matches streamed as they are found.
//
//   auto samples = prompt_views::sample(conn, filter, 20);
#pragma once

#include <cstdint>
#include <vector>

#include "orvel/triage/classify.h"

namespace orvel::triage::prompt_views {

// The latest incoming message of each Inbox conversation of the accounts whose AI is on,
// newest conversation first, at most n.
[[nodiscard]] Result<std::vector<Sample>> sample(const store::Connection& conn,
                                                 const store::AccountFilter& filter,
                                                 std::uint32_t n);

}  // namespace orvel::triage::prompt_views
