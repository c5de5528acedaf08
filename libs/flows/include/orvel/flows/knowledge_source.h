// Kept knowledge sources: the messages the owner rated for the knowledge base, read back as
// the records the front end lists, and the error of a switched-off knowledge feature.
//
//   ORVEL_TRY(auto kept, knowledge_source::sources(conn, caller, {3, 9}, now));
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvel/flows/db.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/caller.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::flows::knowledge_source {

// VALIDATION_FAILED "validation failed" with the field "ai.knowledge", code "feature_off".
[[nodiscard]] ApiError feature_off();

// The sources of the ids that the caller's accounts hold, by id; the fact counts leave out
// current facts that ended at or before `now`.
[[nodiscard]] Result<std::vector<KnowledgeSource>> sources(const ::orvel::store::Connection& conn,
                                                           const kernel::Caller& caller,
                                                           std::span<const std::int64_t> ids,
                                                           std::int64_t now);
// One source, or NOT_FOUND "knowledge source not found".
[[nodiscard]] Result<KnowledgeSource> source(const ::orvel::store::Connection& conn,
                                             const kernel::Caller& caller, std::int64_t id,
                                             std::int64_t now);

}  // namespace orvel::flows::knowledge_source
