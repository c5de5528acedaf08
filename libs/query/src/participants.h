// The people a thread row shows: the newest senders, or for a conversation of sent mail
// only, the sender followed by the people it was sent to.
#pragma once

#include <cstdint>
#include <vector>

#include "db.h"
#include "orvel/contract/types/common.h"

namespace orvel::query::participants {

inline constexpr std::size_t kRowParticipants = 4;

// At most four people, newest first, each once.
[[nodiscard]] db::StoreResult<std::vector<contract::types::common::AddressRef>> of_conversation(
    const store::Connection& conn, std::int64_t conversation_id);

}  // namespace orvel::query::participants
