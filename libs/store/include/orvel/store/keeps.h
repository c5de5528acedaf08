// What the other areas' rows still point at, for the sync store's trim of old mail to keep:
// each area registers its queries beside its schema (schema/keeps/<NN>_messages.sql and
// <NN>_conversations.sql, one query of ids per line), so that sync reads none of their tables.
//
//   for (std::string_view sql : store::keeps::queries(store::keeps::Of::kMessages)) ...
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvel::store::keeps {

enum class Of : std::uint8_t { kMessages, kConversations };

// Every area's queries of the ids of `of`, in script-name order; each gives the ids in its
// one column.
[[nodiscard]] std::vector<std::string_view> queries(Of of);

}  // namespace orvel::store::keeps
