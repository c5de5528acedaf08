// Label roles of a message's links, shared by the ingest steps.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "orvel/sync/repo.h"

namespace orvel::sync::ingest {

// Whether one of `ids` names a label of `labels` with exactly this role.
bool has_role(std::span<const LabelRow> labels, std::span<const LabelId> ids,
              std::string_view role);
// Whether the message's stored links include a label with this role.
Result<bool> stored_with_role(SyncTx& tx, const MessageRow& row, std::string_view role);

}  // namespace orvel::sync::ingest
